// The base of every renderer plug-in object and its extension interfaces,
// looked up by an integer id. The slot orders are fixed contracts shared with
// the renderer's own objects.
#pragma once

class PluginBase;

// One extension interface.
class PluginInterface {
public:
    virtual ~PluginInterface();              // 0
    // The interface's id, fixed by the renderer.
    virtual int getInterfaceId() = 0;        // 1
    // The owner.
    virtual PluginBase* getPlugin() = 0;     // 2
    virtual const char* getInterfaceName();  // 3: null
    // Hands the interface back to its owner's releaseInterface.
    virtual void release();                  // 4
};

class PluginBase {
public:
    PluginBase();
    // Frees the list; interfaces added as owned are released first. This runs
    // after the derived parts are gone, so PluginInterface::release reaches
    // only the base releaseInterface: an owned interface that must be freed
    // frees itself in its own release.
    virtual ~PluginBase();                                         // 0
    // The newest listed interface with that id, or null.
    virtual PluginInterface* getInterface(int id);                 // 1
    virtual void releaseInterface(PluginInterface* iface);         // 2: nothing
    // Pushes the interface at the head of the list; false (list unchanged)
    // for a null interface or when no node can be allocated.
    virtual bool addInterface(PluginInterface* iface, int owned);  // 3
    // Unlinks the interface without releasing it; false when not listed.
    virtual bool removeInterface(PluginInterface* iface);          // 4

    PluginBase(const PluginBase&) = delete;
    PluginBase& operator=(const PluginBase&) = delete;

protected:
    struct InterfaceNode {
        PluginInterface* iface;
        int owned;
        InterfaceNode* next;
    };
    InterfaceNode* interfaces;
};
