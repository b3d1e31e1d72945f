#include "wyrsse_test_support.h"
