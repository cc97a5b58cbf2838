// zefra_dump: analyses one file and prints every component it holds as JSON.
//
//   zefra_dump [--map] FILE [key=value ...]
//
// Options are set on the analysis before the run: "true"/"false" become
// booleans, integers (decimal or 0x...) integers, anything else text. Keys
// ending in "_force" are set forced. Output is stable: components by tag,
// elements in address order.
#include "engine/zefra.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string Json(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

std::string Json(const std::wstring& text)
{
    return Json(zefra::ConvertToUtf8(text));
}

// Addresses as numbers would lose precision in JSON readers above 2^53.
std::string Hex(std::uint64_t value)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"0x%llx\"", static_cast<unsigned long long>(value));
    return buf;
}

zefra::OptionValue ParseValue(const std::string& text)
{
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    if (!text.empty()) {
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(text.c_str(), &end, 0);
        if (errno == 0 && end && *end == '\0')
            return static_cast<std::int64_t>(v);
    }
    return text;
}

void DumpElement(std::ostream& out, zefra::Address start, const zefra::Note* note)
{
    out << "{\"start\": " << Hex(start) << ", \"size\": " << Hex(note ? note->GetSize() : 0);
    if (auto* named = dynamic_cast<const zefra::NamedNote*>(note))
        out << ", \"name\": " << Json(named->GetName());
    if (auto* cat = dynamic_cast<const zefra::CategorizedNote*>(note))
        out << ", \"category\": " << cat->GetCategory();
    if (auto* region = dynamic_cast<const zefra::Region*>(note)) {
        out << ", \"offset\": " << Hex(region->GetOffset()) << ", \"file_size\": " << Hex(region->GetFileSize())
            << ", \"va\": " << Hex(region->GetVa()) << ", \"flags\": " << int(region->GetFlags());
    }
    if (auto* bookmark = dynamic_cast<const zefra::UserBookmark*>(note))
        out << ", \"numbers\": " << bookmark->GetNumbers();
    out << "}";
}

void DumpComponent(std::ostream& out, const zefra::Annotation& annotation)
{
    out << "{\"type\": " << Json(annotation.GetTypeName()) << ", \"count\": " << annotation.size();
    if (auto* ft = dynamic_cast<const zefra::FileType*>(&annotation)) {
        out << ", \"filetype\": " << Json(ft->GetFiletypeName()) << ", \"category\": " << int(ft->GetCategory())
            << ", \"architecture\": " << ft->GetArchitecture() << ", \"entry_point\": " << Hex(ft->GetEntryPoint());
    }
    if (auto* sel = dynamic_cast<const zefra::Selected*>(&annotation)) {
        const auto last = sel->GetLastSelection();
        out << ", \"selection\": [" << Hex(last.start) << ", " << Hex(last.end) << "]";
    }
    out << ", \"elements\": [";
    bool first = true;
    for (auto it = annotation.begin(); !it.AtEnd(); ++it) {
        out << (first ? "\n      " : ",\n      ");
        first = false;
        DumpElement(out, it.GetAddress(), it.Get());
    }
    out << "]}";
}

} // namespace

int main(int argc, char** argv)
{
    bool map = false;
    int argi = 1;
    if (argi < argc && std::string(argv[argi]) == "--map") {
        map = true;
        ++argi;
    }
    if (argi >= argc) {
        std::cerr << "usage: zefra_dump [--map] FILE [key=value ...]\n";
        return 2;
    }
    const std::string path = argv[argi++];

    std::shared_ptr<zefra::File> file;
    try {
        if (map)
            file = std::make_shared<zefra::FileMapped>(path);
        else
            file = std::make_shared<zefra::CFile>(path);
    } catch (const std::exception& e) {
        std::cerr << "Could not open file (" << e.what() << ")\n";
        return 1;
    }

    auto analysis = std::make_shared<zefra::Analysis>(file, nullptr);
    for (; argi < argc; ++argi) {
        const std::string arg = argv[argi];
        const auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::cerr << "not an option (key=value): " << arg << "\n";
            return 2;
        }
        const std::string key = arg.substr(0, eq);
        const bool forced = key.size() >= 6 && key.compare(key.size() - 6, 6, "_force") == 0;
        analysis->SetOption(key, ParseValue(arg.substr(eq + 1)), forced);
    }

    zefra::AnalysisStatus status;
    try {
        status = analysis->Run();
    } catch (const std::exception& e) {
        std::cerr << "analysis failed: " << e.what() << "\n";
        return 1;
    }

    auto annotations = analysis->GetAnnotations();
    std::vector<zefra::Tag> tags;
    for (const auto& [tag, annotation] : annotations)
        tags.push_back(tag);
    std::sort(tags.begin(), tags.end(), [](zefra::Tag a, zefra::Tag b) {
        return zefra::TagToString(a) < zefra::TagToString(b);
    });

    std::ostringstream out;
    out << "{\n  \"file\": {\"name\": " << Json(file->GetName()) << ", \"size\": " << file->GetSize() << "},\n";
    out << "  \"status\": " << static_cast<unsigned>(status) << ",\n";
    out << "  \"tags\": [";
    for (std::size_t i = 0; i < tags.size(); ++i)
        out << (i ? ", " : "") << Json(zefra::TagToString(tags[i]));
    out << "],\n";

    auto mapping = analysis->GetMapping();
    out << "  \"mapping\": {\"image_base\": " << Hex(mapping->GetImageBase()) << ", \"end\": " << Hex(mapping->GetEnd())
        << ", \"regions\": [";
    const auto regions = mapping->GetRegions();
    for (std::size_t i = 0; i < regions.size(); ++i) {
        out << (i ? ", " : "");
        DumpElement(out, regions[i].GetStart(), &regions[i]);
    }
    out << "]},\n";

    out << "  \"components\": {";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        out << (i ? ",\n    " : "\n    ") << Json(zefra::TagToString(tags[i])) << ": ";
        DumpComponent(out, *annotations[tags[i]]);
    }
    out << "\n  },\n";

    out << "  \"log\": [";
    const auto log = analysis->GetLog();
    for (std::size_t i = 0; i < log.size(); ++i) {
        out << (i ? ",\n    " : "\n    ") << "{\"code\": " << log[i].code << ", \"tag\": "
            << Json(zefra::TagToString(log[i].tag)) << ", \"text\": " << Json(log[i].ToString()) << "}";
    }
    out << "]\n}\n";
    std::cout << out.str();
    return status == zefra::ANALYSIS_SUCCESS ? 0 : 3;
}
