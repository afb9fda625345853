// For test programs that use ZeroMQ (link-sharing, beacons), linked into them as a source.
// ThreadSanitizer does not see the synchronisation inside libzmq, which is not instrumented:
// its I/O thread and the threads using its sockets hand data to each other through libzmq's
// own lock-free queues. Accesses made inside libzmq, or by the uninstrumented libraries it
// calls, are those hand-overs; races in this program's own code are still reported.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }
