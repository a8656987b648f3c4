// The C entry points of the PDF module (see pdf_module.cpp).
#pragma once

#include <stddef.h>

#define LUMECT_PDF_OK 0
#define LUMECT_PDF_UNREADABLE 1
#define LUMECT_PDF_LOCKED 2

extern "C" {
// Opens the document at path; *doc is set only on LUMECT_PDF_OK.
int lumect_pdf_open(const char* path, void** doc);
int lumect_pdf_pages(void* doc);
// The page's text as UTF-8 (index from 0), allocated; free it with lumect_pdf_free_text.
int lumect_pdf_page_text(void* doc, int index, char** text, size_t* size);
void lumect_pdf_free_text(char* text);
void lumect_pdf_close(void* doc);
}
