// Output files that are never destroyed by a failed or hostile write.
//
// A symbolic link given as the output is resolved first, so its target is written and the link
// stays. A regular file, or a new one, is replaced atomically: the bytes go into a temporary file
// created exclusively under an unpredictable name in the target's own folder, which is then
// renamed over the target; an existing file keeps its mode, a new one gets 0666 less the umask.
// Anything else (a character device, a FIFO) is opened and written in place, never renamed over.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kovarn_io {

// An output that cannot be written; the message names the path the caller gave.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks that path can be written, without changing it: a regular or new file's folder takes a
// temporary file (made and removed at once), a device or FIFO is writable. Call it before long
// work so that an output that cannot be written is reported first. Throws OutputError.
void checkOutput(const std::string& path);

// Writes bytes to path by the rules above. Throws OutputError; a failed replacement leaves the
// target as it was and no temporary file behind.
void writeOutput(const std::string& path, std::string_view bytes);

// Whether path (its symbolic links resolved) is written in place rather than replaced: a device
// or a FIFO, which a program writing a result several times should write only once.
bool writtenInPlace(const std::string& path);

} // namespace kovarn_io
