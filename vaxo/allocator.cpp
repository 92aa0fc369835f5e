// The program's allocator settings. `vaxo` is linked with jemalloc, which reads this string at
// start-up (the MALLOC_CONF environment variable, read after it, can override any option).
//
// Route workers build answers of many megabytes at once. glibc's malloc keeps one arena per busy
// thread and each arena holds on to its peak, so resident memory grew with every large answer;
// one shared arena gave the memory back but serialised every allocation behind one lock.
// jemalloc keeps per-thread caches and per-core arenas for speed, and its background thread
// returns freed pages to the system after a short decay, so memory comes back within seconds.
// Eight arenas rather than jemalloc's four per core: threads keep their own caches, so the
// arenas are rarely contended, and fewer arenas hold fewer partly used pages. On this
// program's workloads it cut resident memory (8 SQL answers at a time: peak 958 -> 706 MiB;
// a start-up of 2,000 remote tools: 153 -> 131 MiB) with no slower MCP call.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:3000,muzzy_decay_ms:0,narenas:8";
}
