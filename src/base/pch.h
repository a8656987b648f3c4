// Precompiled header for the base layer and everything built on it: only standard, {fmt} and
// JSON headers that nearly every translation unit includes anyway (the messages, tools and
// settings above the base layer all carry JSON values).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
