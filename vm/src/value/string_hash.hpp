#pragma once
// The transparent string hash lives with the Python-free core.
#include "core/src/support/string_hash.hpp"
