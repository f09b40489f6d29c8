# SPDX-License-Identifier: MIT
# Cost of one set+delete pair against the number of pending timers, one
# panel per delay pattern; each block of the data names its columns.
# usage: gnuplot -e "data='PLOT.dat'; out='PLOT.png'" bench/plot.gp
set terminal pngcairo size 1500,480 font "sans,10"
set output out
set multiplot layout 1,3 title "set + delete, ns per pair (log scales; lower is better)"
set logscale xy
set xrange [0.7:1.5e7]
set yrange [2:20000]
set xlabel "pending timers"
set ylabel "ns per pair"
set grid
set key bottom right maxrows 4 font ",9"
set format x "10^{%L}"
array panel[3] = ["random delays over an hour", "one shared delay", "over two hours, 28 hours ahead"]
do for [block = 0:2] {
    set title panel[block + 1]
    plot for [col = 2:*] data index block using 1:col with linespoints lw 2 title columnheader(col) noenhanced
}
unset multiplot
