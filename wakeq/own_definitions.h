// SPDX-License-Identifier: MIT
/*
 * The check of a program's own definitions: private to wakeq.cpp,
 * installed with nothing.  At load, before the alarm thread starts, it
 * stops a program whose own global has taken the place of one of the
 * library's exported variables.
 */
#ifndef WAKEQ_OWN_DEFINITIONS_H
#define WAKEQ_OWN_DEFINITIONS_H

#include "coverage_counts.h"
#include "standard_fds.h"
#include "wakeq.h"

#include <cstddef>
#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace {

/* The size the loader gives the definition at `address`, or 0 if it knows
 * none (a static link). */
size_t defined_size(const void *address)
{
    Dl_info info;
    void *entry = nullptr;
    if (!dladdr1(address, &info, &entry, RTLD_DL_SYMENT) || !entry)  // GCOVR_EXCL_BR_LINE: every name is defined
        return 0;  // GCOVR_EXCL_LINE
    return static_cast<const ElfW(Sym) *>(entry)->st_size;
}

/* A program's own global of the same name as one of the exported
 * variables takes the library's place, and the library would then write
 * into whatever the program keeps there.  Where the loader shows that
 * definition (its size differs from the library's own), the process ends
 * at load, saying which name.  A program that only uses the library's,
 * through a copy in its own data, keeps its size. */
void refuse_a_program_definition_of_the_state()
{
    Dl_info self;
    void *library = nullptr;
    if (dladdr(reinterpret_cast<void *>(&initialize_thread_timer), &self))
        library = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)  // GCOVR_EXCL_BR_LINE: a static link, which the linker checks itself
        return;    // GCOVR_EXCL_LINE
    struct exported {
        const char *name;
        const void *bound;
    };
    for (exported e : {exported{"timer_queue", &timer_queue}, exported{"timer_number", &timer_number},
                       exported{"timer_queue_mutex", &timer_queue_mutex}, exported{"timer_sema", &timer_sema},
                       exported{"_SIGWAIT_TID", &_SIGWAIT_TID}}) {
        size_t own = defined_size(dlsym(library, e.name)), bound = defined_size(e.bound);
        if (own == bound)
            continue;
        if (still_as_loaded(STDERR_FILENO))
            fprintf(stderr,
                    "libwakeq: this program defines %s itself (%zu bytes), which takes the place of the library's"
                    " (%zu bytes); rename the program's: the library's exported names are listed in wakeq(3)\n",
                    e.name, bound, own);
        write_coverage_counts();
        _exit(1);  // GCOVR_EXCL_LINE: the counts are written just before it
    }
    dlclose(library);
}

} // namespace

#endif /* WAKEQ_OWN_DEFINITIONS_H */
