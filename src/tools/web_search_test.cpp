#include "tools/web_search.h"

#include <gtest/gtest.h>
