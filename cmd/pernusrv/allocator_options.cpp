// jemalloc's options for the server, read at its start (the MALLOC_CONF environment variable still
// overrides them). A fleet's polls allocate and free some hundred KiB each, many times a second:
// with the default ten seconds before freed pages go back, a 10,000-device fleet held 2 KiB per
// device more resident than in use. A background thread gives them back after a second, off the
// polling threads. One arena instead of one per thread (eight on two cores): the threads' half-used
// slabs held another KiB per device or so; the threads' caches keep them off the arena's lock.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:1";
}
