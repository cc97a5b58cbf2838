/*
 * Loads the types of a C header: the file is read into memory within a size limit, parsed in one
 * go, and each resulting type is entered in the caller's map under its prefixed name.
 */
#include "engine/types/types.h"

#include "engine/types/cparse.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zefra {

namespace {

// A type file larger than this is refused unread.
constexpr std::uintmax_t kMaxHeaderSize = std::uintmax_t{16} << 20;

std::string ReadHeader(const std::filesystem::path& file)
{
    const std::string where = file.string() + ":1: ";
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec)
        throw std::runtime_error(where + "cannot read the file: " + ec.message());
    if (size > kMaxHeaderSize)
        throw std::runtime_error(where + "the file is larger than 16 MiB");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error(where + "cannot open the file");
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(size));
    // A file that shrank since its size was taken ends the read early without setting badbit, so
    // the text is cut to the bytes that arrived.
    if (in.bad())
        throw std::runtime_error(where + "cannot read the file");
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

} // namespace

void ReadCTypes(const AnalysisEnvironment&, const std::filesystem::path& file, const std::string& prefix,
                UserTypeDefinitions& types)
{
    // Parsed whole before any type is added: a refused file adds nothing.
    const auto defined = ctypes::ParseHeader(file.string(), ReadHeader(file));
    for (const auto& type : defined) {
        const std::string name = prefix + type.name;
        std::shared_ptr<const Field> field = type.field;
        // Replaces an entry already under this name. The layout is fixed, so the builder ignores
        // file and offset; its captured pointer keeps the field alive after `defined` is gone.
        types[name] = UserTypeDefinition(name, file, false,
                                         [field](const File&, std::uint64_t) { return field; });
    }
}

} // namespace zefra
