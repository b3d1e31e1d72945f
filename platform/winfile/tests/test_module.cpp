// A library for the loading tests.
extern "C" int qd_test_module_answer() { return 42; }
