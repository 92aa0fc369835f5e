// The program's allocator settings. `vaxo` is linked with jemalloc, which reads this string at
// start-up (the MALLOC_CONF environment variable, read after it, can override any option).
//
// Route workers build answers of many megabytes at once. glibc's malloc keeps one arena per busy
// thread and each arena holds on to its peak, so resident memory grew with every large answer;
// one shared arena gave the memory back but serialised every allocation behind one lock.
// jemalloc keeps per-thread caches and per-core arenas for speed, and its background thread
// returns freed pages to the system after a short decay, so memory comes back within seconds.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:3000,muzzy_decay_ms:0";
}
