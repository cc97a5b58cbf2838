// Keyboard commands shared by every file view (FileView::OnHighlightKey and
// FileView::OnKeyboard): Tab and Shift+Tab for the highlight options, and
// single characters that jump from one analysis result to the next of the
// same kind ("f" next function, "F" previous, ...).
#pragma once

#include <cstdint>

class FileView;

/// One row of the jump table: the key for the next element, the key for
/// the previous one, the annotation tag, and whether running out of
/// elements continues at the other end of the file.
struct JumpKind
{
    char next;
    char previous;
    std::uint32_t tag;
    bool wraps;
};

/// The jump kind of a character, or null for a character of no kind.
const JumpKind* FindJumpKind(int character);

/// The search behind the letter keys of FileView::OnKeyboard: moves the
/// view from its current offset to the next (or previous) element of the
/// kind's annotation.
void JumpToAnnotation(FileView& view, const JumpKind& kind, bool next);
