// Plug-in objects and their interface lists.
#include "kelto_render_max/utils/plugin_base.h"

#include <new>

// Keeps a plug-in's extension interfaces in a singly linked list, newest first, and finds them by
// integer id. Releasing an interface passes it to its owner's releaseInterface, which does nothing
// in the base, so a derived owner decides what handing back means. The list takes no lock.
PluginInterface::~PluginInterface() {}

const char* PluginInterface::getInterfaceName() { return nullptr; }

void PluginInterface::release() {
    if (PluginBase* owner = getPlugin()) owner->releaseInterface(this);
}

PluginBase::PluginBase() : interfaces(nullptr) {}

PluginBase::~PluginBase() {
    // Each node leaves the list before its interface is released, so that a
    // release that removes interfaces from the list finds it consistent.
    while (InterfaceNode* node = interfaces) {
        interfaces = node->next;
        // Ownership is the exact value 1; an interface added with another value is unlinked but
        // not released.
        if (node->owned == 1 && node->iface) node->iface->release();
        delete node;
    }
}

PluginInterface* PluginBase::getInterface(int id) {
    for (InterfaceNode* node = interfaces; node; node = node->next)
        if (node->iface && node->iface->getInterfaceId() == id) return node->iface;
    return nullptr;
}

void PluginBase::releaseInterface(PluginInterface*) {}

bool PluginBase::addInterface(PluginInterface* iface, int owned) {
    if (!iface) return false;
    InterfaceNode* node = new (std::nothrow) InterfaceNode;
    if (!node) return false;
    node->iface = iface;
    node->owned = owned;
    node->next = interfaces;
    interfaces = node;
    return true;
}

bool PluginBase::removeInterface(PluginInterface* iface) {
    // link addresses the pointer that leads to the node, so head and inner nodes unlink alike.
    for (InterfaceNode** link = &interfaces; *link; link = &(*link)->next) {
        if ((*link)->iface == iface) {
            InterfaceNode* node = *link;
            *link = node->next;
            delete node;
            return true;
        }
    }
    return false;
}
