#include "mg_standins.h"
