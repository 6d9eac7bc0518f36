// The page of the web windows (web_page.cpp).
#ifndef BOTCORE_VISION_WEB_PAGE_H
#define BOTCORE_VISION_WEB_PAGE_H

#include <string>

namespace botcore {

// The page; its script and style are asked for with `token` when there is one.
std::string page_html(const std::string &token);
const char *page_script();
const char *page_style();

}  // namespace botcore

#endif  // BOTCORE_VISION_WEB_PAGE_H
