#include "tools/web_fetch.h"

#include <gtest/gtest.h>
