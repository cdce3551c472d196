// The subset of PDFium's C interface that the metadata extraction uses, over poppler-cpp.
// Handles are our own structs; text crosses the interface as UTF-16LE, as PDFium gives it.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// PDFium's error codes.
constexpr unsigned long kErrSuccess = 0;
constexpr unsigned long kErrFile = 2;
constexpr unsigned long kErrFormat = 3;
constexpr unsigned long kErrPassword = 4;

thread_local unsigned long last_error = kErrSuccess;

struct Document {
    std::unique_ptr<poppler::document> doc;
};

struct Page {
    std::unique_ptr<poppler::page> page;
};

struct TextPage {
    Page* page;
};

void quiet(const std::string&, void*) {}

}  // namespace

#define NORVEX_EXPORT extern "C" __attribute__((visibility("default")))

NORVEX_EXPORT void FPDF_InitLibrary() {
    // Poppler reports every damaged object on standard error; the caller judges by results.
    poppler::set_debug_error_function(quiet, nullptr);
}

// As with PDFium, the bytes must stay valid until the document is closed: Poppler reads them
// in place, so a large file is never copied.
NORVEX_EXPORT void* FPDF_LoadMemDocument64(const void* data, size_t size, const char* password) {
    last_error = kErrSuccess;
    if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
        last_error = kErrFile;
        return nullptr;
    }
    std::string pw = password != nullptr ? password : "";
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(static_cast<const char*>(data), static_cast<int>(size), pw, pw));
    if (!doc) {
        last_error = kErrFormat;
        return nullptr;
    }
    if (doc->is_locked()) {
        last_error = kErrPassword;
        return nullptr;
    }
    return new Document{std::move(doc)};
}

NORVEX_EXPORT unsigned long FPDF_GetLastError() { return last_error; }

NORVEX_EXPORT void FPDF_CloseDocument(void* document) { delete static_cast<Document*>(document); }

// The value as UTF-16LE with a two-byte terminator; the needed size is returned whatever the
// buffer, and the buffer is written only when it is large enough.
NORVEX_EXPORT unsigned long FPDF_GetMetaText(void* document, const char* tag, void* buffer, unsigned long buflen) {
    if (document == nullptr || tag == nullptr) return 0;
    poppler::ustring value = static_cast<Document*>(document)->doc->info_key(tag);
    std::vector<unsigned char> out;
    out.reserve((value.size() + 1) * 2);
    for (unsigned short unit : value) {
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
        out.push_back(static_cast<unsigned char>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    if (buffer != nullptr && buflen >= out.size()) std::memcpy(buffer, out.data(), out.size());
    return static_cast<unsigned long>(out.size());
}

NORVEX_EXPORT int FPDF_GetPageCount(void* document) {
    return document == nullptr ? 0 : static_cast<Document*>(document)->doc->pages();
}

NORVEX_EXPORT void* FPDF_LoadPage(void* document, int index) {
    if (document == nullptr) return nullptr;
    std::unique_ptr<poppler::page> page(static_cast<Document*>(document)->doc->create_page(index));
    if (!page) return nullptr;
    return new Page{std::move(page)};
}

NORVEX_EXPORT void FPDF_ClosePage(void* page) { delete static_cast<Page*>(page); }

NORVEX_EXPORT float FPDF_GetPageWidthF(void* page) {
    return page == nullptr ? 0.0f : static_cast<float>(static_cast<Page*>(page)->page->page_rect().width());
}

NORVEX_EXPORT float FPDF_GetPageHeightF(void* page) {
    return page == nullptr ? 0.0f : static_cast<float>(static_cast<Page*>(page)->page->page_rect().height());
}

NORVEX_EXPORT void* FPDFText_LoadPage(void* page) { return page == nullptr ? nullptr : new TextPage{static_cast<Page*>(page)}; }

NORVEX_EXPORT void FPDFText_ClosePage(void* text_page) { delete static_cast<TextPage*>(text_page); }

// The text inside the rectangle, given in page space (origin at the bottom left, either corner
// order). Returns the number of UTF-16 code units: all of them without a buffer, else as many
// as were copied into it.
NORVEX_EXPORT int FPDFText_GetBoundedText(void* text_page, double left, double top, double right, double bottom,
                                          unsigned short* buffer, int buflen) {
    if (text_page == nullptr) return 0;
    poppler::page& page = *static_cast<TextPage*>(text_page)->page->page;
    poppler::rectf box = page.page_rect();
    double x0 = std::min(left, right), x1 = std::max(left, right);
    double y0 = std::min(top, bottom), y1 = std::max(top, bottom);
    poppler::ustring text;
    if (x0 <= 0 && y0 <= 0 && x1 >= box.width() && y1 >= box.height()) {
        text = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
    } else {
        // Poppler measures from the top left.
        text = page.text(poppler::rectf(x0, box.height() - y1, x1 - x0, y1 - y0),
                         poppler::page::non_raw_non_physical_layout);
    }
    int n = static_cast<int>(text.size());
    if (buffer == nullptr || buflen <= 0) return n;
    int copied = std::min(n, buflen);
    for (int i = 0; i < copied; ++i) buffer[i] = text[static_cast<std::size_t>(i)];
    return copied;
}
