/*
 * Builds test PDFs in memory and returns them as byte strings. make_pdf and make_text_pdf draw
 * with cairo, which streams its output through append into a local string; that string is complete
 * only once the surface has been finished. make_reading_pdf and make_long_pdf just prepare tables
 * of lines and hand them to make_text_pdf. make_password_protected_pdf uses no cairo and writes
 * the objects, cross-reference table and trailer by hand, so its byte offsets have to be tracked
 * as the text grows.
 */
#include "core/pdf/testing/pdf_fixtures.hpp"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdint>
#include <algorithm>
#include <random>
#include <string>

namespace norvex::testing {
namespace {

// The write callback for cairo; `closure` is the output string, which must outlive the surface.
// Data may arrive in many pieces, so each is appended.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string make_pdf(const PdfSpec& spec) {
    std::string out;
    // A4 in points, the unit of all drawing coordinates below. The origin is the top left and y
    // grows downwards.
    constexpr double kWidth = 595, kHeight = 842;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, kWidth, kHeight);
    if (spec.title) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, spec.title->c_str());
    if (spec.author) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, spec.author->c_str());
    if (spec.created) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, spec.created->c_str());
    if (spec.modified) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_MOD_DATE, spec.modified->c_str());
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    // y is the baseline of a line and advances for empty ones too, which makes the gap: the fifth
    // entry sits at 60 + 4 * 24 = 156 whether or not those before it are empty.
    double y = 60;
    for (const std::string& line : spec.first_page) {
        if (!line.empty()) {
            cairo_move_to(cr, 50, y);
            cairo_show_text(cr, line.c_str());
        }
        y += 24;
    }
    if (spec.noise_image_side > 0) {
        int side = spec.noise_image_side;
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
        unsigned char* data = cairo_image_surface_get_data(image);
        int stride = cairo_image_surface_get_stride(image);
        // The fixed seed gives the same pixels on every run, so the file size stays predictable.
        std::mt19937 random(42);
        for (int row = 0; row < side; ++row) {
            // Rows are found by the stride, in bytes, since cairo may pad them. Each pixel is a
            // 32-bit word whose upper byte is unused in this format, hence the mask.
            auto* px = reinterpret_cast<uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
            for (int col = 0; col < side; ++col) px[col] = random() & 0xFFFFFF;
        }
        // Pixels were written behind cairo's back, so it must be told before it uses the image as
        // a source.
        cairo_surface_mark_dirty(image);
        cairo_save(cr);
        cairo_translate(cr, 50, 300);
        // Whatever its pixel count, the image covers 400 by 400 points, from (50, 300) to (450,
        // 700); text lines that reach down to y = 300 would be painted over. Save and restore keep
        // this scale from affecting later pages.
        cairo_scale(cr, 400.0 / side, 400.0 / side);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(image);
    }
    // Ends the first page even when nothing was drawn on it, so the document always has one.
    cairo_show_page(cr);
    for (int page = 0; page < spec.extra_pages; ++page) {
        for (int line = 0; line < spec.lines_per_extra_page; ++line) {
            // The default 50 lines end at 40 + 49 * 15 = 775, inside the page height of 842; from
            // 55 lines on, the last ones fall below the edge.
            cairo_move_to(cr, 50, 40 + line * 15.0);
            // Numbering starts at 2 because the first page has already been emitted.
            std::string text = "Page " + std::to_string(page + 2) + " line " + std::to_string(line) +
                               ": the quick brown fox jumps over the lazy dog.";
            cairo_show_text(cr, text.c_str());
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // Finishing writes the remaining objects and the trailer through append. Searching or
    // returning `out` before this would work on a truncated file.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    if (!spec.created) {
        // cairo always dates the document now; renaming the key in place (same length, so the
        // cross-reference offsets stay right) leaves a document without a creation date.
        if (auto at = out.find("/CreationDate"); at != std::string::npos) out.replace(at, 13, "/CreationDatX");
    }
    return out;
}

// Each inner vector becomes one page, and an empty one a blank page. Lines are not wrapped or
// carried over: at 22 points apart from y = 60, 36 baselines fit, the last at 830.
std::string make_text_pdf(const std::vector<std::vector<TextLine>>& pages, const std::string& title) {
    std::string out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, 595, 842);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 14);
    for (const auto& page : pages) {
        double y = 60;
        for (const TextLine& line : page) {
            if (!line.text.empty()) {
                cairo_move_to(cr, 50, y);
                // The tag must be open while the text is shown, as cairo takes the link's area
                // from what is drawn between begin and end. The address is placed inside single
                // quotes, so it must not contain one itself.
                if (!line.link.empty()) cairo_tag_begin(cr, CAIRO_TAG_LINK, ("uri='" + line.link + "'").c_str());
                cairo_show_text(cr, line.text.c_str());
                if (!line.link.empty()) cairo_tag_end(cr, CAIRO_TAG_LINK);
            }
            y += 22;
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

// Checks can depend on the exact wording and on which page each line is on, so changes here need
// matching changes there.
std::string make_reading_pdf() {
    std::vector<std::vector<TextLine>> pages(3);
    pages[0] = {{"Reading Fixture Paper", ""},
                {"", ""},
                {"The lantern of the harbour was lit at dusk.", ""},
                {"Ships steered by the lantern through the fog.", ""},
                {"Highlight this sentence about tides.", ""},
                {"See the project page for the data.", "https://example.org/fixture"}};
    // The soft hyphen is the last character of its line and the word goes on at the start of the
    // next entry, so a reader has to join the two to find it whole.
    pages[1] = {{"Page two explains a word that is hyphen\u00AD", ""},
                {"ated across two lines of text.", ""},
                {"Nothing else of note happens here.", ""}};
    pages[2] = {{"Page three closes with one more lantern.", ""}};
    return make_text_pdf(pages, "Reading Fixture Paper");
}

std::string make_long_pdf(int pages) {
    // Zero or a negative count still gives one page.
    std::vector<std::vector<TextLine>> all(static_cast<std::size_t>(std::max(pages, 1)));
    // Integer division rounds down: 200 pages put the beacon on page 150, 3 pages on page 2. A
    // single page gives 0, which matches no page, so that document has no beacon line.
    const int far = std::max(pages, 1) * 3 / 4;
    for (int p = 0; p < static_cast<int>(all.size()); ++p) {
        // The last of the 34 lines has its baseline at 60 + 33 * 22 = 786, so all fit on the page.
        for (int line = 0; line < 34; ++line) {
            std::string text = "Page " + std::to_string(p + 1) + " line " + std::to_string(line) +
                               ": the quick brown fox jumps over the lazy dog.";
            if (p + 1 == far && line == 10) text = "Here on this page lies a distant beacon.";
            all[static_cast<std::size_t>(p)].push_back({text, ""});
        }
    }
    return make_text_pdf(all, "A Long Fixture Paper");
}

std::string make_password_protected_pdf() {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    // Notes the offset before appending, then uses the new count as the object's number, so
    // numbers start at 1. The order of the calls is therefore fixed: the bodies refer to objects 2
    // and 3, and the trailer to 1 and 4.
    auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    // 64 hex digits are 32 bytes, the length the /O and /U entries need at this revision.
    const std::string check(64, 'A');
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    object("<< /Filter /Standard /V 1 /R 2 /O <" + check + "> /U <" + check + "> /P -4 >>");
    // Taken before the table is appended, because startxref has to give the position of the word
    // "xref".
    std::size_t xref = pdf.size();
    // The count includes the free entry 0 that heads the table, so four objects give 5, as does
    // /Size in the trailer.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        std::string n = std::to_string(off);
        // Every entry must be exactly 20 bytes, with the offset padded to ten digits: the first
        // object follows the 9-byte header and becomes 0000000009. The space before the line break
        // is part of that length.
        pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R /Encrypt 4 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>] >>\n";
    pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace norvex::testing
