// Format detection: the parsers are tried in order on a file type's file
// (or the forced one alone), then the registered container file systems,
// then text; what claims the file fills the type through a FormatBuilder.
#include "engine/formats/format.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

namespace zefra {

// Fills `type` from its file. When a forced type does not match, a warning is added and detection
// goes on as if none had been given; the forced type "unknown" runs no parser at all.
void FormatBuilder::Detect(FileType& type, const std::string& forcedType, int forcedArchitecture)
{
    const std::string forced = forcedType == "auto" ? std::string() : forcedType;
    auto builder = std::make_unique<FormatBuilder>(type, type.m_file);

    // Runs one parser; a parser that throws after claiming the file keeps
    // what it built, one that throws before is taken as not matching.
    auto attempt = [&](const std::function<bool(FormatBuilder&)>& parser) {
        bool claimed = false;
        try {
            claimed = parser(*builder);
        } catch (const std::exception& e) {
            // The name doubles as the sign of a claim: ParseElf, for one, sets it once magic,
            // class, byte order and header size agree, and an exception from then on keeps the
            // partial result with a warning.
            claimed = type.m_name != "unknown";
            if (claimed)
                builder->Warn(std::string("truncated or damaged ") + type.m_name + " file: " + e.what());
        }
        if (!claimed) {
            // Clears what the failed parser left, so that the next one starts with a new builder.
            // The warnings are carried over the Reset; otherwise the one about a failed forced
            // type would be lost.
            const auto warnings = type.m_warnings;
            type.Reset();
            type.m_warnings = warnings;
            builder = std::make_unique<FormatBuilder>(type, type.m_file);
        }
        return claimed;
    };
    auto tryFileSystems = [&](const std::string& wanted) {
        const std::vector<VirtualFileSystemOpener> openers = GetVirtualFileSystemOpeners();
        for (const auto& open : openers) {
            std::shared_ptr<VirtualFileSystem> fs;
            try {
                fs = open(type.m_file);
            } catch (const std::exception&) {
                fs.reset();
            }
            // An empty `wanted` takes the first file system that opens; otherwise the format name
            // must match.
            if (!fs || (!wanted.empty() && fs->GetFormatName() != wanted))
                continue;
            try {
                type.m_vfs = fs->GetFiles();
                type.m_metadata = fs->GetMetadata();
                type.m_name = fs->GetFormatName();
                type.m_category = fs->GetCategory();
                // Moved last, since the calls above still need fs.
                type.m_fileSystem = std::move(fs);
                return true;
            } catch (const std::exception& e) {
                type.Reset();
                builder->Warn(std::string("could not list the file system: ") + e.what());
            }
        }
        return false;
    };

    bool done = false;
    if (!forced.empty()) {
        if (forced == "unknown")
            done = true;
        else if (forced == "PE")
            done = attempt(ParsePe);
        else if (forced == "ELF")
            done = attempt(ParseElf);
        else if (forced == "MachO")
            done = attempt(ParseMachO);
        else if (forced == "Text")
            done = attempt([](FormatBuilder& b) { return ParseText(b, true); });
        else {
            const auto images = ImageFormatNames();
            if (std::find(images.begin(), images.end(), forced) != images.end())
                done = attempt([&](FormatBuilder& b) { return ParseImage(b, forced); });
            else
                done = tryFileSystems(forced);
        }
        if (!done)
            builder->Warn("the file is not of the forced type " + forced);
    }
    // The chain stops at the first claim, so the order decides for a file that several would take;
    // text comes last, after the structured formats.
    if (!done) {
        done = attempt(ParsePe) || attempt(ParseElf) || attempt(ParseMachO) ||
               attempt([](FormatBuilder& b) { return ParseImage(b, std::string()); }) || tryFileSystems(std::string()) ||
               attempt([](FormatBuilder& b) { return ParseText(b, false); });
    }
    builder->Finish();

    // Comes after Finish, so the forced value has the last word. Zero, negative and too large
    // numbers change nothing; architectures other than the two below keep the pointer size already
    // found.
    if (forcedArchitecture > 0 && forcedArchitecture < ARCH_COUNT) {
        type.m_architecture = forcedArchitecture;
        if (forcedArchitecture == ARCH_X86)
            type.m_pointerSize = 4;
        else if (forcedArchitecture == ARCH_AMD64)
            type.m_pointerSize = 8;
    }
}

std::vector<std::string> FormatBuilder::KnownFiletypes()
{
    // The image names come from the list that Detect consults. File system names, which Detect
    // also accepts, are learnt only from an opened one.
    std::vector<std::string> names = {"unknown", "PE", "ELF", "MachO", "Text"};
    for (const auto& n : ImageFormatNames())
        names.push_back(n);
    return names;
}

} // namespace zefra
