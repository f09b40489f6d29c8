/* SPDX-License-Identifier: MIT */
/* A program that never includes wakeq.h and defines a global named as one
 * of the library's exported variables, of another size: the library must
 * refuse to start rather than write into it.  The test expects the line
 * that names it. */
#include <stdio.h>

double timer_number = 1.5;

void thread_sleep(int);

int main(void)
{
    thread_sleep(0);
    printf("timer_number %g\n", timer_number);
    return 0;
}
