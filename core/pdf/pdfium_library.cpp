/*
 * Reads bibliographic data out of PDF bytes through a C library whose functions are looked up at
 * run time. PdfiumLibrary::open fills a table of function pointers and initialises the library,
 * and only then can extract run. Under the object's mutex, extract loads the document, reads its
 * information values and first-page text into strings of its own, closes it, and then works on
 * those strings alone. Information values come first: the page text supplies the DOI and arXiv id,
 * but a title only when the document names no usable one. process_pdfium_library holds the one
 * instance that extract_in_process uses.
 */
#include "core/pdf/pdfium_library.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/pdf/pdf_scan.hpp"

namespace norvex::core {

namespace {

using Document = void*;
using Page = void*;
using TextPage = void*;

// Code units to UTF-8; none when they are not well-formed UTF-16.
std::optional<std::string> utf16_to_utf8(const std::vector<uint16_t>& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate must be followed by a low one; the bounds test comes first so that
            // a high surrogate at the very end is refused without reading past the vector.
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            // Each half carries ten bits above 0x10000. For D83D DE00 this is 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. The extra increment then skips the low half, which would
            // otherwise be refused as unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        base::append_utf8(out, c);
    }
    return out;
}

}  // namespace

// The signatures are written by hand and must match the library's C declarations, because bind
// casts each symbol without any check. A new entry also needs its own bind line in open.
struct PdfiumLibrary::Api {
    void (*init_library)();
    Document (*load_mem_document64)(const void*, size_t, const char*);
    unsigned long (*get_last_error)();
    unsigned long (*get_meta_text)(Document, const char*, void*, unsigned long);
    int (*get_page_count)(Document);
    Page (*load_page)(Document, int);
    void (*close_page)(Page);
    TextPage (*text_load_page)(Page);
    void (*text_close_page)(TextPage);
    float (*get_page_width_f)(Page);
    float (*get_page_height_f)(Page);
    int (*text_get_bounded_text)(TextPage, double, double, double, double, unsigned short*, int);
    void (*close_document)(Document);

    // A document-information value, decoded from UTF-16LE; none when the key has no value.
    std::optional<std::string> meta_text(Document doc, const char* key) const {
        // The first call, without a buffer, only asks for the size in bytes, terminator included:
        // "Hi" needs 6. A size of 2 is the terminator alone, so an empty value counts as no value.
        unsigned long need = get_meta_text(doc, key, nullptr, 0);
        if (need <= 2) return std::nullopt;
        std::vector<unsigned char> buf(need);
        unsigned long got = get_meta_text(doc, key, buf.data(), need);
        // The second call may report a larger size than the first; the clamp keeps the loop inside
        // buf.
        if (got > need) got = need;
        std::vector<uint16_t> units;
        // Bytes are joined low byte first, whatever the machine's own order, and an odd last byte
        // is dropped.
        for (unsigned long i = 0; i + 1 < got; i += 2) {
            units.push_back(static_cast<uint16_t>(buf[i] | (buf[i + 1] << 8)));
        }
        while (!units.empty() && units.back() == 0) units.pop_back();
        if (units.empty()) return std::nullopt;
        return utf16_to_utf8(units);
    }

    // Every failure here ends in an empty string, so the caller still gets what the document
    // information holds. The text page is closed before the page it was made from, and both before
    // extract closes the document.
    std::string first_page_text(Document doc) const {
        if (get_page_count(doc) < 1) return {};
        Page page = load_page(doc, 0);
        if (page == nullptr) return {};
        std::string text;
        if (TextPage tp = text_load_page(page); tp != nullptr) {
            double w = get_page_width_f(page);
            double h = get_page_height_f(page);
            // Same two-step pattern as meta_text, but counted in code units, not bytes. The
            // rectangle runs from corner to corner to take in the whole page.
            int n = text_get_bounded_text(tp, 0, 0, w, h, nullptr, 0);
            if (n > 0) {
                std::vector<unsigned short> buf(static_cast<std::size_t>(n));
                int got = text_get_bounded_text(tp, 0, 0, w, h, buf.data(), n);
                // Only a count that fits the buffer is used to build the range below.
                if (got > 0 && got <= n) {
                    std::vector<uint16_t> units(buf.begin(), buf.begin() + got);
                    text = utf16_to_utf8(units).value_or(std::string());
                }
            }
            text_close_page(tp);
        }
        close_page(page);
        return text;
    }
};

namespace {

// Leaves `out` untouched when the symbol is missing. F is deduced from the table's field, so the
// field's type alone decides how the symbol will be called.
template <class F>
bool bind(void* handle, const char* name, F& out) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr) return false;
    out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

PdfiumLibrary::PdfiumLibrary(void* handle, std::unique_ptr<Api> api) : handle_(handle), api_(std::move(api)) {}

// Defined here because destroying the unique_ptr needs the complete Api type. The handle is not
// closed.
PdfiumLibrary::~PdfiumLibrary() = default;

std::unique_ptr<PdfiumLibrary> PdfiumLibrary::open(const std::filesystem::path& library) {
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto api = std::make_unique<Api>();
    // The chain stops at the first missing name, and the partly filled table is then discarded, so
    // an instance never holds an unbound function.
    bool ok = bind(handle, "FPDF_InitLibrary", api->init_library) &&
              bind(handle, "FPDF_LoadMemDocument64", api->load_mem_document64) &&
              bind(handle, "FPDF_GetLastError", api->get_last_error) &&
              bind(handle, "FPDF_GetMetaText", api->get_meta_text) &&
              bind(handle, "FPDF_GetPageCount", api->get_page_count) &&
              bind(handle, "FPDF_LoadPage", api->load_page) && bind(handle, "FPDF_ClosePage", api->close_page) &&
              bind(handle, "FPDFText_LoadPage", api->text_load_page) &&
              bind(handle, "FPDFText_ClosePage", api->text_close_page) &&
              bind(handle, "FPDF_GetPageWidthF", api->get_page_width_f) &&
              bind(handle, "FPDF_GetPageHeightF", api->get_page_height_f) &&
              bind(handle, "FPDFText_GetBoundedText", api->text_get_bounded_text) &&
              bind(handle, "FPDF_CloseDocument", api->close_document);
    if (!ok) {
        dlclose(handle);
        return nullptr;
    }
    // Must come before any document is loaded; doing it here means every instance handed out is
    // ready for extract.
    api->init_library();
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<PdfiumLibrary>(new PdfiumLibrary(handle, std::move(api)));
}

Extracted PdfiumLibrary::extract(std::string_view pdf_bytes) {
    std::lock_guard lock(mutex_);
    // The null password means a document that needs one fails to load. The library may read the
    // bytes in place, so pdf_bytes has to stay valid until close_document below.
    Document doc = api_->load_mem_document64(pdf_bytes.data(), pdf_bytes.size(), nullptr);
    if (doc == nullptr) {
        (void)api_->get_last_error();
        return {};
    }
    // Gives none when the key is missing, its text is malformed, or kept_info_value rejects it.
    auto info = [&](const char* key) -> std::optional<std::string> {
        std::optional<std::string> raw = api_->meta_text(doc, key);
        return raw ? kept_info_value(*raw) : std::nullopt;
    };
    std::optional<std::string> title = info("Title");
    std::optional<std::string> author = info("Author");
    std::optional<std::string> date = info("CreationDate");
    // The fallback depends on CreationDate being absent, not on its year: a kept date that yields
    // no year is not tried again with ModDate.
    if (!date) date = info("ModDate");
    // Clearing a placeholder title lets the page text supply one below; a cleared author has no
    // such fallback.
    if (title && is_placeholder_title(*title)) title.reset();
    if (author && is_placeholder_author(*author)) author.reset();

    std::string page_text = api_->first_page_text(doc);
    api_->close_document(doc);

    Extracted out;
    // A first page often ends in the start of the reference list; its identifiers are other
    // papers'.
    const std::string_view head = page_head(page_text);
    out.doi = scan_doi(head);
    out.arxiv_id = scan_arxiv_id(head);
    // The title search gets the whole page text, not the shortened head used for the identifiers.
    out.title = title ? title : title_from_page_text(page_text);
    if (date) out.year = year_from_pdf_date(*date, latest_accepted_year());
    out.authors = std::move(author);
    return out;
}

PdfiumLibrary* process_pdfium_library() {
    // Initialisation of a local static runs once even when several threads arrive together. A
    // failed open is remembered as null and not retried. The static keeps ownership, so callers
    // must not delete the pointer.
    static std::unique_ptr<PdfiumLibrary> library = [] {
        const std::optional<std::filesystem::path>& configured = pdfium_library_path();
        return PdfiumLibrary::open(configured ? *configured : std::filesystem::path("libpdfium.so"));
    }();
    return library.get();
}

Extracted extract_in_process(std::string_view pdf_bytes) {
    PdfiumLibrary* library = process_pdfium_library();
    return library != nullptr ? library->extract(pdf_bytes) : Extracted{};
}

}  // namespace norvex::core
