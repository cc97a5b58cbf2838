// The disassembly listing: turns a file range into listing text in a markup
// document, one line per item with the structure around it (function rules
// and signatures, block labels and reference counts, an optional bytes
// column, the instruction, quick-jump markers, the comment column, closing
// braces, jump arrows in a left margin), and an optional address gutter
// with one line per text line. A measuring mode counts the lines only.
#pragma once

#include "gui/listing/asmcomments.h"

#include <cstdint>
#include <vector>

namespace zefra {
class Analysis;
}
class AsmPrettyPrinter;
class BmlDocument;
class DnaPrettyPrinter;
class Theme;

/// One item line of a listing.
struct ListingLineGroup
{
    std::uint64_t start = 0; ///< analysis address of the item
    std::uint64_t end = 0;   ///< exclusive
    std::uint32_t group = 0; ///< the editor group holding its line
};

struct ListingOptions
{
    int charset = 0;
    std::uint32_t maxLines = 10000;
    std::uint32_t commentColumn = 80;
    bool rebased = false;     ///< addresses relative to the last selection
    bool jumpArrows = false;  ///< arrow margin and jump arrows
    bool hexNumbers = true;
    bool physical = false;    ///< file offsets in the gutter
    bool showBytes = false;
    bool headers = true;      ///< function and block lines, full-width lines
    int stackDetails = 0;
    bool measureOnly = false; ///< count lines, write nothing
};

/// Quick jumps numbered on one screen, at most.
constexpr std::size_t kMaxQuickJumps = 9;
/// Arrow grid of a listing.
constexpr unsigned kArrowTracks = 8;
constexpr unsigned kArrowRows = 512;

/// What a listing writes besides its text, each left out when null.
struct ListingOutputs
{
    BmlDocument* gutter = nullptr;                      ///< the address gutter
    DnaPrettyPrinter* dnaPrinter = nullptr;             ///< the DNA column
    std::vector<std::uint64_t>* quickJumps = nullptr;   ///< the screen's quick jump targets
    std::vector<ListingLineGroup>* lineGroups = nullptr; ///< the editor groups of the item lines
    std::uint64_t* lines = nullptr;                     ///< the line count
};

/// Lists the items from file offset `start` up to `end` (exclusive) or the
/// line budget. Returns the file offset of the last item listed (`start`
/// when nothing was).
std::uint64_t PrintDisassembly(std::uint64_t start, std::uint64_t end, zefra::Analysis& analysis, BmlDocument& text,
                               AsmPrettyPrinter& asmPrinter, const ListingMarkups& markups,
                               const ListingOptions& options, const ListingOutputs& outputs = {});

/// Registers the listing's markups in `doc` with the theme's looks and
/// returns their ids (the same ids when called again).
ListingMarkups RegisterListingMarkups(BmlDocument& doc, const Theme& theme);
