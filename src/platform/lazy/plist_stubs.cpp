// libplist, opened with the first usbmux message of an iPhone cable.
#include <plist/plist.h>

#include "platform/lazy/lazy_library.hpp"

namespace {
korvanet::platform::lazy::LazyLibrary plist(KORVANET_PLIST_SONAME);
}  // namespace

// Without the library no node is made: outputs are cleared, and null nodes read as none.
extern "C" {

plist_t plist_new_dict(void) { KORVANET_LAZY_CALL(plist, plist_new_dict, nullptr, ()); }
plist_t plist_new_string(const char* value) { KORVANET_LAZY_CALL(plist, plist_new_string, nullptr, (value)); }
plist_t plist_new_uint(uint64_t value) { KORVANET_LAZY_CALL(plist, plist_new_uint, nullptr, (value)); }
void plist_free(plist_t node) { KORVANET_LAZY_CALL(plist, plist_free, void(), (node)); }
uint32_t plist_array_get_size(plist_t node) { KORVANET_LAZY_CALL(plist, plist_array_get_size, 0, (node)); }
plist_t plist_array_get_item(plist_t node, uint32_t index) {
  KORVANET_LAZY_CALL(plist, plist_array_get_item, nullptr, (node, index));
}
plist_t plist_dict_get_item(plist_t node, const char* key) {
  KORVANET_LAZY_CALL(plist, plist_dict_get_item, nullptr, (node, key));
}
void plist_dict_set_item(plist_t node, const char* key, plist_t item) {
  KORVANET_LAZY_CALL(plist, plist_dict_set_item, void(), (node, key, item));
}
plist_type plist_get_node_type(plist_t node) { KORVANET_LAZY_CALL(plist, plist_get_node_type, PLIST_NONE, (node)); }
const char* plist_get_string_ptr(plist_t node, uint64_t* length) {
  if (length != nullptr) *length = 0;
  KORVANET_LAZY_CALL(plist, plist_get_string_ptr, nullptr, (node, length));
}
void plist_get_uint_val(plist_t node, uint64_t* value) {
  KORVANET_LAZY_CALL(plist, plist_get_uint_val, void(), (node, value));
}
void plist_to_xml(plist_t node, char** xml, uint32_t* length) {
  *xml = nullptr;
  *length = 0;
  KORVANET_LAZY_CALL(plist, plist_to_xml, void(), (node, xml, length));
}
void plist_to_xml_free(char* xml) { KORVANET_LAZY_CALL(plist, plist_to_xml_free, void(), (xml)); }
void plist_from_xml(const char* xml, uint32_t length, plist_t* node) {
  *node = nullptr;
  KORVANET_LAZY_CALL(plist, plist_from_xml, void(), (xml, length, node));
}

}  // extern "C"
