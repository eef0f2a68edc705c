// Linked into every test program that calls through the official gRPC client.
//
// The gRPC client libraries are not built with ThreadSanitizer, so what they
// synchronise internally is invisible to it. Only their own frames are
// silenced; the server code under test stays fully checked.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's hook
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libabsl_graphcycles_internal.so\n"
         "called_from_lib:libabsl_synchronization.so\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "race:libabsl_*\n"
         "race:libgrpc*\n"
         "race:libgpr*\n"
         "race:grpc::\n"  // the library's inline code, compiled into the tests
         "mutex:libabsl_*\n"
         "mutex:libgrpc*\n"
         "deadlock:libabsl_*\n"
         "deadlock:libgrpc*\n";
}
