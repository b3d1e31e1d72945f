// The host of the precompiled GoogleTest header that every test program
// reuses (cmake/qd.cmake): compiled with the test programs' options.
int main() { return 0; }
