// SPDX-License-Identifier: MIT
/*
 * Text that a signal handler may build: what libwakeq's SIGALRM handler
 * and both libraries' thread names need, in one place.  Private: compiled
 * into both libraries, installed with neither.
 */
#ifndef PXWRAP_SIGNAL_TEXT_H
#define PXWRAP_SIGNAL_TEXT_H

#include <cstddef>

/* thread_name()'s buffer: a 15-character name, "[", a thread id and "]". */
constexpr size_t thread_name_size = 40;

/* Writes v in decimal at p and returns the end.  Async-signal-safe. */
inline char *put_decimal(char *p, long long v)
{
    char digits[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    if (v < 0)
        *p++ = '-';
    do digits[n++] = static_cast<char>('0' + u % 10); while (u /= 10);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

#endif /* PXWRAP_SIGNAL_TEXT_H */
