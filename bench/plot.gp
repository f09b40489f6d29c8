# SPDX-License-Identifier: MIT
# Cost of one set+delete pair against the number of pending timers.
# usage: gnuplot -e "data='PLOT.dat'; out='PLOT.png'" bench/plot.gp
set terminal pngcairo size 1100,480 font "sans,10"
set output out
set multiplot layout 1,2 title "set + delete, ns per pair (log scales; lower is better)"
set logscale xy
set xrange [0.7:1.5e6]
set yrange [5:20000]
set xlabel "pending timers"
set ylabel "ns per pair"
set grid
set key top right maxrows 3
set format x "10^{%L}"
do for [block = 0:1] {
    set title (block == 0 ? "random delays over an hour" : "one shared delay")
    plot for [col = 2:7] data index block using 1:col with linespoints lw 2 \
         title word("wakeq floor libevent-heap libevent-common libuv posix-timer", col - 1)
}
unset multiplot
