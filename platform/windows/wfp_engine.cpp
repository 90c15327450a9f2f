// The system's filtering engine behind WfpEngine: our provider and the two
// sublayers in a dynamic session, filters added and removed by the Fwpm
// management calls.

#include "platform/windows/netio_headers.h"

#include "platform/windows/wfp_firewall.h"

#if !defined(_WIN32)

#include "platform/windows/win32.h"
#include "utils/dryrun.h"

namespace quillmarsh::os_windows {

// Off Windows there is no filtering engine to drive, so the factory throws instead of returning a
// null pointer: a caller has to expect WindowsUnavailable, not test the result.
std::shared_ptr<WfpEngine> make_system_wfp_engine() {
    throw win32::WindowsUnavailable(dryrun::platform_id());
}

}  // namespace quillmarsh::os_windows

#else

#include <filesystem>
#include <list>
#include <tuple>

#include "platform/windows/wide_text.h"
#include "utils/errors.h"

namespace quillmarsh::os_windows {
namespace {

// The agent's own keys. The session is dynamic, so these exist only while
// the service holds its engine handle open.
constexpr GUID PROVIDER_KEY = {
    0xcf75bb7c, 0x0b0e, 0x4175, {0x97, 0xee, 0x48, 0x6f, 0x82, 0x66, 0x00, 0x64}};
// Each namespace has a sublayer of its own, so filters() can tell the sets apart by sublayer key
// and one set can be replaced while the others stay in place.
constexpr GUID KILL_SWITCH_SUBLAYER = {
    0x33233d8e, 0xd824, 0x41c3, {0xb1, 0xb0, 0xe7, 0xbc, 0xeb, 0x6f, 0x73, 0xb5}};
constexpr GUID HOST_POLICY_SUBLAYER = {
    0x7d2468be, 0xdcd2, 0x4eab, {0xa3, 0xb4, 0x19, 0x65, 0x49, 0xeb, 0x78, 0x8b}};
constexpr GUID TUNNEL_GUARD_SUBLAYER = {
    0x45792ac2, 0x9f3e, 0x4456, {0xa7, 0xa9, 0x30, 0x98, 0x03, 0x12, 0x63, 0x8f}};

// The system's layer and condition keys this engine uses, as the platform
// documents them; the MinGW headers leave them out.
constexpr GUID LAYER_CONNECT_V4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID LAYER_CONNECT_V6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID LAYER_RECV_ACCEPT_V4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID LAYER_RECV_ACCEPT_V6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID CONDITION_REMOTE_ADDRESS = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID CONDITION_LOCAL_ADDRESS = {
    0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
constexpr GUID CONDITION_REMOTE_PORT = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
// At these layers an ICMP message's type is matched as the local port.
constexpr GUID CONDITION_LOCAL_PORT = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID CONDITION_PROTOCOL = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID CONDITION_APP_ID = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID CONDITION_LOCAL_INTERFACE = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID CONDITION_FLAGS = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

constexpr UINT32 SESSION_FLAG_DYNAMIC = 0x00000001;
constexpr DWORD ALREADY_EXISTS = 0x80320009;  // FWP_E_ALREADY_EXISTS
constexpr DWORD AUTHN_WINNT = 10;             // RPC_C_AUTHN_WINNT

// The tunnel guard's return stands after the switch so that every path returns a key. A namespace
// added to the enum without a case here would land in the tunnel guard's sublayer and mix with its
// filters.
const GUID& sublayer_of(WfpNamespace ns) {
    switch (ns) {
        case WfpNamespace::kill_switch:
            return KILL_SWITCH_SUBLAYER;
        case WfpNamespace::host_policy:
            return HOST_POLICY_SUBLAYER;
        case WfpNamespace::tunnel_guard:
            break;
    }
    return TUNNEL_GUARD_SUBLAYER;
}

// There is one layer per direction and address family, so a rule meant for both families needs two
// filters. These layers authorize a flow when it starts, so replies on a permitted outbound
// connection need no inbound permit of their own.
const GUID& layer_of(const WfpFilter& f) {
    if (f.direction == WfpDirection::outbound) return f.v6 ? LAYER_CONNECT_V6 : LAYER_CONNECT_V4;
    return f.v6 ? LAYER_RECV_ACCEPT_V6 : LAYER_RECV_ACCEPT_V4;
}

// The status is printed in decimal: 0x80320009 would read 2150760457, so convert it to hex before
// looking it up.
void check(DWORD status, const char* call) {
    if (status != ERROR_SUCCESS)
        throw AgentError(std::string(call) + " failed with " + std::to_string(status),
                         WFP_FAILED_REASON);
}

std::filesystem::path own_folder() {
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    // A path that does not fit makes the call return the buffer size itself, so a length equal to
    // the size means a cut-off path and is refused like a failure.
    if (length == 0 || length >= path.size())
        throw AgentError("cannot name the running program", WFP_FAILED_REASON);
    // The length leaves out the terminating null. Without the resize, the unused rest of the
    // buffer would stay in the path as null characters.
    path.resize(length);
    return std::filesystem::path(path).parent_path();
}

// The values one filter's conditions point at: they must stay put until the
// filter is added, hence lists rather than vectors.
struct ConditionStore {
    // This vector may move its elements as it grows. The pointers inside them lead into the lists
    // below and stay good, but a reference from add() lasts only until the next add().
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    std::list<FWP_V4_ADDR_AND_MASK> v4;
    std::list<FWP_V6_ADDR_AND_MASK> v6;
    std::list<FWP_RANGE0> ranges;
    std::list<UINT64> numbers;
    // Allocated by FwpmGetAppIdFromFileName0 and owned here, so the destructor gives it back even
    // when a later check() throws.
    FWP_BYTE_BLOB* app_id = nullptr;

    // Appends a condition whose value is still unset; the caller must fill in conditionValue.
    // Conditions on different fields must all hold, while several on the same field are
    // alternatives, which is how one filter covers a list of networks or ports.
    FWPM_FILTER_CONDITION0& add(const GUID& field, FWP_MATCH_TYPE match) {
        FWPM_FILTER_CONDITION0 condition{};
        condition.fieldKey = field;
        condition.matchType = match;
        conditions.push_back(condition);
        return conditions.back();
    }
    void address(const GUID& field, const IpNet& net) {
        auto& c = add(field, FWP_MATCH_EQUAL);
        if (net.v6) {
            FWP_V6_ADDR_AND_MASK value{};
            std::copy(net.bytes.begin(), net.bytes.end(), value.addr);
            value.prefixLength = UINT8(net.prefix);
            v6.push_back(value);
            c.conditionValue.type = FWP_V6_ADDR_MASK;
            c.conditionValue.v6AddrMask = &v6.back();
        } else {
            // IPv4 addresses go in host byte order.
            FWP_V4_ADDR_AND_MASK value{};
            // The first byte ends up on top: 10, 1, 2, 0 becomes 0x0a010200.
            value.addr = UINT32(net.bytes[0]) << 24 | UINT32(net.bytes[1]) << 16 |
                         UINT32(net.bytes[2]) << 8 | net.bytes[3];
            // Prefix 24 gives 0xffffffff << 8 = 0xffffff00, and prefix 32 shifts by nothing.
            // Prefix 0 is taken apart because shifting a 32-bit value by 32 is undefined in C++.
            value.mask = net.prefix == 0 ? 0 : UINT32(0xffffffffu << (32 - net.prefix));
            v4.push_back(value);
            c.conditionValue.type = FWP_V4_ADDR_MASK;
            c.conditionValue.v4AddrMask = &v4.back();
        }
    }
    // Both ends are included. They are cast to 16 bits without a check, so the range must be right
    // before it gets here: 70000 would turn into 4464.
    void port(const GUID& field, int low, int high) {
        if (low == high) {
            auto& c = add(field, FWP_MATCH_EQUAL);
            c.conditionValue.type = FWP_UINT16;
            c.conditionValue.uint16 = UINT16(low);
            return;
        }
        auto& c = add(field, FWP_MATCH_RANGE);
        FWP_RANGE0 range{};
        range.valueLow.type = FWP_UINT16;
        range.valueLow.uint16 = UINT16(low);
        range.valueHigh.type = FWP_UINT16;
        range.valueHigh.uint16 = UINT16(high);
        ranges.push_back(range);
        c.conditionValue.type = FWP_RANGE_TYPE;
        c.conditionValue.rangeValue = &ranges.back();
    }
    ~ConditionStore() {
        if (app_id != nullptr) ::FwpmFreeMemory0(reinterpret_cast<void**>(&app_id));
    }
};

// Holds one engine handle, opened on first need by begin() or filters(). add() and remove() use
// the handle as it is, so they belong between begin() and commit(); abort() undoes a change that
// failed partway.
class SystemWfpEngine final : public WfpEngine {
  public:
    SystemWfpEngine() {
        const auto folder = own_folder();
        tunnel_program_ = (folder / "wireguard-go.exe").wstring();
        service_program_ = (folder / "quillmarsh-agent-svc.exe").wstring();
    }
    ~SystemWfpEngine() override {
        if (engine_ != nullptr) ::FwpmEngineClose0(engine_);
    }

    // open() commits its own transaction before this one starts, so an abort() of the caller's
    // changes leaves the provider and the sublayers in place.
    void begin() override {
        open();
        check(::FwpmTransactionBegin0(engine_, 0), "FwpmTransactionBegin0");
    }
    // Changes made since begin() take effect together here, so no half-replaced set is ever in
    // force.
    void commit() override { check(::FwpmTransactionCommit0(engine_), "FwpmTransactionCommit0"); }
    // The status is ignored because this must not throw while another error is being handled.
    // Without a handle there is nothing to undo.
    void abort() noexcept override {
        if (engine_ != nullptr) ::FwpmTransactionAbort0(engine_);
    }

    // Lists our filters of one namespace with the IDs that remove() takes. The template can select
    // by provider and layer but not by sublayer, so each layer is asked in turn and the sublayer
    // compared afterwards.
    std::vector<InstalledFilter> filters(WfpNamespace ns) override {
        open();
        std::vector<InstalledFilter> out;
        GUID provider = PROVIDER_KEY;
        for (const GUID* layer :
             {&LAYER_CONNECT_V4, &LAYER_CONNECT_V6, &LAYER_RECV_ACCEPT_V4, &LAYER_RECV_ACCEPT_V6}) {
            FWPM_FILTER_ENUM_TEMPLATE0 wanted{};
            wanted.providerKey = &provider;
            wanted.layerKey = *layer;
            wanted.enumType = FWP_FILTER_ENUM_OVERLAPPING;
            // With all bits set the listing ignores the action, so permits and blocks both come
            // back.
            wanted.actionMask = 0xffffffffu;
            HANDLE listing = nullptr;
            check(::FwpmFilterCreateEnumHandle0(engine_, &wanted, &listing),
                  "FwpmFilterCreateEnumHandle0");
            FWPM_FILTER0** entries = nullptr;
            UINT32 count = 0;
            // Asking for the largest count gets a layer's filters in one call, without paging. The
            // status is kept until the listing handle is destroyed, as check() may throw.
            const DWORD status = ::FwpmFilterEnum0(engine_, listing, 0xffffffffu, &entries, &count);
            ::FwpmFilterDestroyEnumHandle0(engine_, listing);
            check(status, "FwpmFilterEnum0");
            for (UINT32 i = 0; i < count; ++i) {
                const FWPM_FILTER0& f = *entries[i];
                if (!IsEqualGUID(f.subLayerKey, sublayer_of(ns))) continue;
                const wchar_t* text = f.displayData.description;
                out.push_back({f.filterId, text ? narrow(text) : std::string()});
            }
            if (entries != nullptr) ::FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
        }
        return out;
    }

    // Builds conditions from the fields that are set; an empty field adds none and so matches
    // anything. interface_prefix is not read here: a prefix has to be resolved to names, such as
    // those from adapter_names(), before the filter arrives.
    void add(WfpNamespace ns, const WfpFilter& filter, const std::string& description) override {
        ConditionStore store;
        const bool icmp =
            filter.protocol == IP_PROTOCOL_ICMP || filter.protocol == IP_PROTOCOL_ICMPV6;
        if (filter.loopback) {
            auto& c = store.add(CONDITION_FLAGS, FWP_MATCH_FLAGS_ALL_SET);
            c.conditionValue.type = FWP_UINT32;
            c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
        }
        if (filter.interface) {
            // The condition holds the adapter's LUID, not its name, so the filter is tied to the
            // adapter that bears the name at this moment.
            NET_LUID luid{};
            if (::ConvertInterfaceAliasToLuid(widen(*filter.interface).c_str(), &luid) != NO_ERROR)
                throw AgentError("no adapter named " + *filter.interface, WFP_FAILED_REASON);
            store.numbers.push_back(luid.Value);
            auto& c = store.add(CONDITION_LOCAL_INTERFACE, FWP_MATCH_EQUAL);
            c.conditionValue.type = FWP_UINT64;
            c.conditionValue.uint64 = &store.numbers.back();
        }
        if (filter.program != WfpProgram::any) {
            const std::wstring& path =
                filter.program == WfpProgram::tunnel ? tunnel_program_ : service_program_;
            // The engine matches a program by an ID made from its path, not by the path text.
            check(::FwpmGetAppIdFromFileName0(path.c_str(), &store.app_id),
                  "FwpmGetAppIdFromFileName0");
            auto& c = store.add(CONDITION_APP_ID, FWP_MATCH_EQUAL);
            c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
            c.conditionValue.byteBlob = store.app_id;
        }
        if (filter.protocol) {
            auto& c = store.add(CONDITION_PROTOCOL, FWP_MATCH_EQUAL);
            c.conditionValue.type = FWP_UINT8;
            c.conditionValue.uint8 = UINT8(*filter.protocol);
        }
        if (filter.local) store.address(CONDITION_LOCAL_ADDRESS, *filter.local);
        if (filter.local_port)
            store.port(CONDITION_LOCAL_PORT, *filter.local_port, *filter.local_port);
        // An empty list adds no condition, so any remote address matches.
        for (const auto& net : filter.remote) store.address(CONDITION_REMOTE_ADDRESS, net);
        for (const auto& [low, high] : filter.remote_ports)
            store.port(icmp ? CONDITION_LOCAL_PORT : CONDITION_REMOTE_PORT, low, high);

        std::wstring name = L"Quillmarsh Agent";
        std::wstring text = widen(description);
        // The engine takes a 64-bit weight by pointer, so this variable must outlive
        // FwpmFilterAdd0, as must name, text and provider. Within a sublayer the matching filter
        // with the highest weight decides.
        UINT64 weight = filter.weight;
        GUID provider = PROVIDER_KEY;
        FWPM_FILTER0 f{};
        f.displayData.name = name.data();
        f.displayData.description = text.data();
        f.providerKey = &provider;
        f.layerKey = layer_of(filter);
        f.subLayerKey = sublayer_of(ns);
        f.weight.type = FWP_UINT64;
        f.weight.uint64 = &weight;
        f.numFilterConditions = UINT32(store.conditions.size());
        // A filter without conditions matches all traffic at its layer; the full tunnel's blocks
        // are built that way.
        f.filterCondition = store.conditions.empty() ? nullptr : store.conditions.data();
        f.action.type = filter.action == WfpAction::permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
        // The new ID is not handed back; filters() is where a caller gets it for remove().
        UINT64 id = 0;
        check(::FwpmFilterAdd0(engine_, &f, nullptr, &id), "FwpmFilterAdd0");
    }

    void remove(std::uint64_t id) override {
        check(::FwpmFilterDeleteById0(engine_, id), "FwpmFilterDeleteById0");
    }

    // Returns interface aliases, the same kind of name that add() turns into a LUID.
    std::vector<std::string> adapter_names() override {
        MIB_IF_TABLE2* table = nullptr;
        if (::GetIfTable2(&table) != NO_ERROR)
            throw AgentError("cannot list the adapters", WFP_FAILED_REASON);
        std::vector<std::string> out;
        for (ULONG i = 0; i < table->NumEntries; ++i) out.push_back(narrow(table->Table[i].Alias));
        ::FreeMibTable(table);
        return out;
    }

  private:
    // The session, our provider and our sublayers, made once. Everything
    // goes when the handle closes: at the service's exit, or its death.
    void open() {
        if (engine_ != nullptr) return;
        FWPM_SESSION0 session{};
        std::wstring session_name = L"Quillmarsh Agent";
        session.displayData.name = session_name.data();
        session.flags = SESSION_FLAG_DYNAMIC;
        HANDLE engine = nullptr;
        check(::FwpmEngineOpen0(nullptr, AUTHN_WINNT, nullptr, &session, &engine),
              "FwpmEngineOpen0");
        try {
            check(::FwpmTransactionBegin0(engine, 0), "FwpmTransactionBegin0");
            FWPM_PROVIDER0 provider{};
            provider.providerKey = PROVIDER_KEY;
            provider.displayData.name = session_name.data();
            DWORD status = ::FwpmProviderAdd0(engine, &provider, nullptr);
            // The keys are fixed, so another open session may have added the object already;
            // finding it there counts as success.
            if (status != ALREADY_EXISTS) check(status, "FwpmProviderAdd0");
            GUID provider_key = PROVIDER_KEY;
            // Sublayers with a higher weight are evaluated first: kill switch, full tunnel, host
            // policy. A permit in one does not overrule a block in another, so traffic has to get
            // through all three.
            for (const auto& [key, label, weight] :
                 {std::tuple{KILL_SWITCH_SUBLAYER, L"Quillmarsh Agent kill switch", 0xffff},
                  std::tuple{TUNNEL_GUARD_SUBLAYER, L"Quillmarsh Agent full tunnel", 0xfffe},
                  std::tuple{HOST_POLICY_SUBLAYER, L"Quillmarsh Agent host policy", 0xfffd}}) {
                FWPM_SUBLAYER0 sublayer{};
                std::wstring sublayer_name = label;
                sublayer.subLayerKey = key;
                sublayer.displayData.name = sublayer_name.data();
                sublayer.providerKey = &provider_key;
                sublayer.weight = UINT16(weight);
                status = ::FwpmSubLayerAdd0(engine, &sublayer, nullptr);
                if (status != ALREADY_EXISTS) check(status, "FwpmSubLayerAdd0");
            }
            check(::FwpmTransactionCommit0(engine), "FwpmTransactionCommit0");
        } catch (...) {
            ::FwpmTransactionAbort0(engine);
            ::FwpmEngineClose0(engine);
            // engine_ is still null at this point, so the next begin() or filters() starts over
            // with a new session.
            throw;
        }
        engine_ = engine;
    }

    HANDLE engine_ = nullptr;
    std::wstring tunnel_program_, service_program_;
};

}  // namespace

// No session is opened yet. The returned object owns it: when the last shared pointer goes, the
// filters go too, so keep the object for as long as they should apply.
std::shared_ptr<WfpEngine> make_system_wfp_engine() {
    return std::make_shared<SystemWfpEngine>();
}

}  // namespace quillmarsh::os_windows

#endif
