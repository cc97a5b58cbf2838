// The listing of one function, from a given address to the function's end (at
// most 1000 lines).
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class Function;
} // namespace zefra
class BinaryMarkupEditor;

class FunctionPreview : public Preview
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    /// The most lines a listing shows.
    static constexpr std::uint32_t kMaxLines = 1000;

    FunctionPreview(wxWindow* parent, DisasmApp* app);

    /// Lists [address, end of `function`]; when either end has no byte in the
    /// file the previous listing stays.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                const zefra::Function& function, std::uint64_t address);
    using wxWindow::Update;

    BinaryMarkupEditor* GetEditor() const { return m_editor; }

private:
    BinaryMarkupEditor* m_editor = nullptr;
};
