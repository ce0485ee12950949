// Output files of the programs and the Python module: the library's one safe writer
// (kovarn/io/output.hpp), with the check of an output written in place (a device, a FIFO)
// that this process may write it, which needs the operating system.
#pragma once

#include <string>

#include "kovarn/io/output.hpp"

namespace kovarn_io {

using kovarn::io::OutputError;
using kovarn::io::writeOutput;
using kovarn::io::writtenInPlace;

// kovarn::io::checkOutput, and for a device or a FIFO that this process may write it (without
// opening it, so that a FIFO does not wait for a reader). Throws OutputError.
void checkOutput(const std::string& path);

} // namespace kovarn_io
