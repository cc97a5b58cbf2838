/* The settings of the allocator linked into every program (Allocator.cmake),
 * read by it when the first block is allocated; MALLOC_CONF in the
 * environment still overrides them. Measured on the whole analysis of a
 * 99 MB executable against the C library's allocator.
 *
 * huge pages       not for every arena (thp:always): the large arrays of an
 *                   analysis advise them themselves (AdviseHugePages in
 *                   engine/core/tasks.h), which saves most of the first-touch
 *                   faults, and the rest of the memory is not held in 2 MB
 *                   pages that are only partly used. Measured on that
 *                   executable against thp:always: 50 MB lower peak, 27 MB
 *                   less resident in the program once its analysis is idle,
 *                   2-3% more time; a small file's peak 15 MB lower.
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
const char* malloc_conf = "metadata_thp:auto,narenas:2,background_thread:true,"
                          "dirty_decay_ms:5000,muzzy_decay_ms:0";
