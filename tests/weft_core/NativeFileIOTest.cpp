// Diagnostic log and class dump.
#include <gtest/gtest.h>
