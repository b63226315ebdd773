// Port mapping through Windows' own UPnP NAT object (hnetcfg.dll), which finds the IGD and talks to it. Its
// mappings are static: they have no lease, so they are never renewed and are removed at exit. Windows has no
// NAT-PMP client of its own.

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/port_mapping.h"

// MinGW ships no natupnp.h: the interfaces are declared here as Microsoft documents them, every method in
// its vtable slot, although only a few are called. They stay outside an unnamed namespace: there the
// compiler may take a call through an interface no class of this file implements for unreachable code.
struct IStaticPortMapping : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_ExternalIPAddress(BSTR* address) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ExternalPort(long* port) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_InternalPort(long* port) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Protocol(BSTR* protocol) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_InternalClient(BSTR* client) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Description(BSTR* description) = 0;
    virtual HRESULT STDMETHODCALLTYPE EditInternalClient(BSTR client) = 0;
    virtual HRESULT STDMETHODCALLTYPE Enable(VARIANT_BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE EditDescription(BSTR description) = 0;
    virtual HRESULT STDMETHODCALLTYPE EditInternalPort(long port) = 0;
};

struct IStaticPortMappingCollection : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Item(long externalPort, BSTR protocol,
                                               IStaticPortMapping** mapping) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Count(long* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove(long externalPort, BSTR protocol) = 0;
    virtual HRESULT STDMETHODCALLTYPE Add(long externalPort, BSTR protocol, long internalPort,
                                          BSTR internalClient, VARIANT_BOOL enabled, BSTR description,
                                          IStaticPortMapping** mapping) = 0;
};

struct IUPnPNAT : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE
    get_StaticPortMappingCollection(IStaticPortMappingCollection** mappings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DynamicPortMappingCollection(IUnknown** mappings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NATEventManager(IUnknown** manager) = 0;
};

namespace {

constexpr CLSID kUPnPNATClass = {
    0xae1e00aa, 0x3fd5, 0x403c, {0x8a, 0x27, 0x2b, 0xbd, 0xc3, 0x0c, 0xd0, 0xe1}};
constexpr IID kUPnPNATInterface = {
    0xb171c812, 0xcc76, 0x485a, {0x94, 0xd8, 0xb6, 0xb3, 0xa2, 0x79, 0x4e, 0x99}};

// A BSTR that frees itself.
class Bstr {
  public:
    explicit Bstr(const std::wstring& text) : text(::SysAllocString(text.c_str())) {}
    ~Bstr() { ::SysFreeString(text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return text; }

  private:
    BSTR text;
};

// This machine's address on the way out of the network, where the router forwards to. Connecting a UDP
// socket only chooses the route; nothing is sent.
bool LanAddress(std::wstring& address) {
    SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET)
        return false;
    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    outside.sin_port = htons(9);
    ::InetPtonW(AF_INET, L"192.0.2.1", &outside.sin_addr);
    sockaddr_in local{};
    int length = sizeof local;
    bool found = ::connect(probe, reinterpret_cast<sockaddr*>(&outside), sizeof outside) == 0 &&
                 ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    ::closesocket(probe);
    wchar_t text[INET_ADDRSTRLEN] = {};
    if (!found || ::InetNtopW(AF_INET, &local.sin_addr, text, INET_ADDRSTRLEN) == nullptr)
        return false;
    address = text;
    return true;
}

}  // namespace

struct NativeRouter {
    IUPnPNAT* nat = nullptr;
    IStaticPortMappingCollection* mappings = nullptr;
    std::wstring lanAddress;
};

// Every call comes from the port mapper's one worker thread, from FindRouter to ReleaseRouter. The thread
// joins the multithreaded apartment: it pumps no messages, which a single-threaded apartment needs for
// calls and callbacks into it.
RouterHandle FindRouter() {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return nullptr;
    auto* router = new NativeRouter;
    // The collection stays null when no IGD answered the object's own search.
    if (SUCCEEDED(::CoCreateInstance(kUPnPNATClass, nullptr, CLSCTX_INPROC_SERVER, kUPnPNATInterface,
                                     reinterpret_cast<void**>(&router->nat))) &&
        SUCCEEDED(router->nat->get_StaticPortMappingCollection(&router->mappings)) &&
        router->mappings != nullptr && LanAddress(router->lanAddress))
        return router;
    ReleaseRouter(router);
    ::OutputDebugStringW(L"Kestrelmoor: no UPnP router answered.\n");
    return nullptr;
}

bool MapPort(RouterHandle router, std::uint16_t port, std::uint32_t, PortMappingGrant& grant) {
    IStaticPortMapping* mapping = nullptr;
    if (FAILED(router->mappings->Add(port, Bstr(L"TCP"), port, Bstr(router->lanAddress), VARIANT_TRUE,
                                     Bstr(L"Kestrelmoor"), &mapping)) ||
        mapping == nullptr)
        return false;
    // Wine's object makes the mapping but cannot tell the router's address; the mapping serves all the same.
    BSTR external = nullptr;
    if (FAILED(mapping->get_ExternalIPAddress(&external)) || external == nullptr ||
        ::InetPtonW(AF_INET, external, &grant.externalIpv4) != 1)
        grant.externalIpv4 = 0;
    ::SysFreeString(external);
    mapping->Release();
    grant.externalPort = port;
    grant.leaseSeconds = 0;
    return true;
}

void UnmapPort(RouterHandle router, const PortMappingGrant& grant, std::uint16_t) {
    router->mappings->Remove(grant.externalPort, Bstr(L"TCP"));
}

void ReleaseRouter(RouterHandle router) {
    if (router->mappings != nullptr)
        router->mappings->Release();
    if (router->nat != nullptr)
        router->nat->Release();
    delete router;
    ::CoUninitialize();
}
