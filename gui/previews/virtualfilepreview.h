// The preview of one entry of a container's file system (an archive member,
// a file of a disk image). Opening it may take long, so a detached worker
// opens it while the preview shows a busy indicator with the entry's path
// and size; the opened file then shows as a thumbnail or as a short dump of
// its first bytes.
#pragma once

#include "gui/previews/previewimage.h"
#include "gui/toolkit/latestreply.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class FileType;
class VirtualFile;
} // namespace zefra
class wxThreadEvent;

/// Bytes a line of the dump shows in an area `width` pixels wide with cells
/// `cellWidth` pixels wide: three cells of hexadecimal and one of text a
/// byte, two cells kept free, never fewer than 4.
int DumpBytesPerLine(int width, int cellWidth);

class VirtualFilePreview : public ImagePreviewBase
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    VirtualFilePreview(wxWindow* parent, DisasmApp* app);
    /// Returns at once: a worker still opening an entry is abandoned, and
    /// its result is freed unseen.
    ~VirtualFilePreview() override;

    /// Shows the entry's rows and starts opening it (the entry is copied;
    /// the annotation is not used). A newer update abandons an open still
    /// running. An entry bigger than the memory guard, or an analysis
    /// without a file type, shows "no preview available" and opens nothing.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                const zefra::VirtualFile* file);
    using wxWindow::Update;

    /// Workers of every preview that have not finished yet (tests).
    static int GetRunningWorkers() { return s_runningWorkers.load(); }

    struct PreviewData;

private:
    static void OpenThread(VirtualFilePreview* preview, LatestReplies::Ticket ticket,
                           std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::FileType> fileType,
                           zefra::VirtualFile entry);
    void ShowPreviewData(const PreviewData& data);
    void ShowOpenedFile(const PreviewData& data);
    void ShowDump(const std::uint8_t* bytes, std::uint64_t size);
    void ShowBusy();

    LatestReplies m_replies; // the workers' opened entries

    static std::atomic<int> s_runningWorkers;
};
