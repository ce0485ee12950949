/*
 * Runs the library's output check first, then asks the system whether an in-place target is
 * writable.
 */
#include "output.hpp"

#include <cerrno>

#include <unistd.h>

namespace kovarn_io {

void checkOutput(const std::string& path) {
    kovarn::io::checkOutput(path);
    if (writtenInPlace(path) && ::access(path.c_str(), W_OK) != 0) {
        kovarn::io::detail_output::failErrno(path, errno);
    }
}

} // namespace kovarn_io
