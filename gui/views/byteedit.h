// What the views that change the file's bytes share: the one way a view
// writes (through its workspace and the edit history) and the reading of
// pasted hexadecimal text.
#pragma once

#include "gui/views/viewhost.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

/// Hands the write of `bytes` at file offset `offset` to the workspace (the
/// bits set in `keep` keep the file's old value). A refusal shows `refusal`
/// in a message box.
ViewHost::EditResult WriteFileBytes(ViewHost& host, std::uint64_t offset, std::vector<std::uint8_t> bytes,
                                    std::uint8_t keep, const wxString& refusal);

/// Pasted text for a byte column: pairs of hexadecimal digits, blanks
/// anywhere ignored. False for an odd count of digits or a pair that is not
/// hexadecimal; `digits` receives the text without its blanks.
bool ParseHexText(const wxString& text, std::vector<std::uint8_t>& bytes, wxString& digits);

/// What the open clipboard offers for a paste over bytes: raw
/// "application/octet-stream" data (into `bytes`; true), else its text (into
/// `text`, empty when it has none; false).
bool ReadClipboardBytes(std::vector<std::uint8_t>& bytes, wxString& text);
