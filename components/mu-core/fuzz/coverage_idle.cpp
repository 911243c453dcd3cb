// The build that holds the fuzz targets also runs the tests: the libraries the
// fuzzers explore carry GCC's trace-pc and trace-cmp calls there, so every
// other program gets these empty handlers (the sanitizer runtime has the rest).
extern "C" {
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
