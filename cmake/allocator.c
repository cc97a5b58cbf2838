/* The settings of the allocator linked into every program (Allocator.cmake),
 * read by it when the first block is allocated; MALLOC_CONF in the
 * environment still overrides them. Measured on the whole analysis of a
 * 99 MB executable against the C library's allocator.
 *
 * thp:always        the arenas' memory is advised as huge pages: the analysis
 *                   touches over a gigabyte fresh, and each first write to a
 *                   4 KB page is a page fault (15-20 us on a virtual
 *                   machine). A small file's dump takes 15-20% less CPU and
 *                   5% less time. Not in the window's program
 *                   (QUORIX_ALLOCATOR_KEEPS_RESULTS), which holds its results
 *                   while the user works: there only the analysis's large
 *                   arrays are in huge pages (AdviseHugePages in
 *                   engine/core/tasks.h), not 2 MB pages that are partly
 *                   used. With a 99 MB executable open, 27 MB less resident
 *                   once its analysis is idle and a 50 MB lower peak, for
 *                   2-3% more time.
 * metadata_thp:auto the allocator's own tables in huge pages once they grow.
 * narenas:2         two arenas for all the threads (each thread keeps a
 *                   cache of its own): the threads of the task pools leave
 *                   less memory scattered over arenas. The peak about 180 MB
 *                   lower on that executable than with four arenas a
 *                   processor (the default), 60 MB lower than with one, and
 *                   25-40 MB lower on small files, for no measurable time.
 * background_thread freed pages go back to the system from a thread of the
 *                   allocator's, also while the program is idle: an open
 *                   window does not keep what its analysis freed.
 * dirty_decay_ms    freed pages are kept five seconds for reuse (ten, the
 *                   default, held the peak a little higher; one cost 10-20%
 *                   more CPU in faults), then muzzy_decay_ms:0 returns them
 *                   at once rather than leaving them to the kernel's
 *                   reclaim. */
#if defined(QUORIX_ALLOCATOR_KEEPS_RESULTS)
#define QUORIX_ARENA_PAGES ""
#else
#define QUORIX_ARENA_PAGES "thp:always,"
#endif
const char* malloc_conf = QUORIX_ARENA_PAGES "metadata_thp:auto,narenas:2,background_thread:true,"
                                             "dirty_decay_ms:5000,muzzy_decay_ms:0";
