// The test executables' precompiled header: the common one and the test framework.
#pragma once

#include "Common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
