// Reports of ThreadSanitizer builds that come from the system gRPC, protobuf
// and Abseil libraries: they are not built with TSan, so their own locking is
// invisible to it and every access they make through an intercepted call
// looks unsynchronised. Our code is still checked, and the locks it takes
// itself are still seen.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc_unsecure.so\n"
         "race:libgrpc++_unsecure.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:libyaml-cpp.so\n"
         "race:libaddress_sorting.so\n"
         "deadlock:libgrpc_unsecure.so\n"
         "deadlock:libgpr.so\n"
         "deadlock:libabsl_\n";
}
