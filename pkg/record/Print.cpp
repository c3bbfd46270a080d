/*
 * Writes one line of text to standard output and flushes it.
 */
#include "pkg/record/Print.hpp"

#include <iostream>
#include <string>

namespace record {

void PrintLine(std::string_view text) {
    std::cout << std::string(text) + "\n" << std::flush;
}

}  // namespace record
