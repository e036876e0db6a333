// The RPC library's plugin set for the agent binary, which links the library
// from its archives: a client of one server needs the client channel, the
// HTTP/2 filters, DNS and address resolvers and the two simple balancing
// policies. Leaving out the service-mesh balancers (RLS, grpclb, priority,
// weighted target, ring hash, outlier detection), fault injection and the
// test resolver keeps their code out of the binary and out of memory.
//
// The library declares these functions in headers it does not install; they
// are named here by their link names, in the order the library's own
// registry calls them. A library version that renamed any of them fails the
// link instead of running with a partial set.

namespace {
using Register = void(void*);
}  // namespace

#define NW_RPC_PLUGIN(fn, link_name) extern "C" void fn(void*) __asm__(link_name);
NW_RPC_PLUGIN(nw_EventEngineArgs, "_ZN17grpc_event_engine12experimental44RegisterEventEngineChannelArgPreconditioningEPN9grpc_core17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_HttpConnectHandshaker, "_ZN9grpc_core29RegisterHttpConnectHandshakerEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_TcpConnectHandshaker, "_ZN9grpc_core28RegisterTCPConnectHandshakerEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_PickFirst, "_ZN9grpc_core25RegisterPickFirstLbPolicyEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_RoundRobin, "_ZN9grpc_core26RegisterRoundRobinLbPolicyEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_ClientChannel, "_ZN9grpc_core31BuildClientChannelConfigurationEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_Handshakers, "_ZN9grpc_core35SecurityRegisterHandshakerFactoriesEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_ClientAuthority, "_ZN9grpc_core29RegisterClientAuthorityFilterEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_ChannelIdle, "_ZN9grpc_core26RegisterChannelIdleFiltersEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_HttpFilters, "_ZN9grpc_core19RegisterHttpFiltersEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_Deadline, "_ZN9grpc_core22RegisterDeadlineFilterEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_MessageSize, "_ZN9grpc_core25RegisterMessageSizeFilterEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_ServiceConfigArg, "_ZN9grpc_core37RegisterServiceConfigChannelArgFilterEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_ResourceQuota, "_ZN9grpc_core21RegisterResourceQuotaEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_AresDns, "_ZN9grpc_core23RegisterAresDnsResolverEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_NativeDns, "_ZN9grpc_core25RegisterNativeDnsResolverEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_Sockaddr, "_ZN9grpc_core24RegisterSockaddrResolverEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_HttpProxy, "_ZN9grpc_core23RegisterHttpProxyMapperEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_SecurityFilters, "_ZN9grpc_core23RegisterSecurityFiltersEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_ExtraFilters, "_ZN9grpc_core20RegisterExtraFiltersEPNS_17CoreConfiguration7BuilderE")
NW_RPC_PLUGIN(nw_Builtins, "_ZN9grpc_core16RegisterBuiltinsEPNS_17CoreConfiguration7BuilderE")
#undef NW_RPC_PLUGIN

extern "C" void nw_BuildCoreConfiguration(void* builder) __asm__(
    "_ZN9grpc_core22BuildCoreConfigurationEPNS_17CoreConfiguration7BuilderE");

extern "C" void nw_BuildCoreConfiguration(void* builder) {
  static constexpr Register* kPlugins[] = {
      nw_EventEngineArgs, nw_HttpConnectHandshaker, nw_TcpConnectHandshaker, nw_PickFirst,
      nw_RoundRobin,      nw_ClientChannel,         nw_Handshakers,          nw_ClientAuthority,
      nw_ChannelIdle,     nw_HttpFilters,           nw_Deadline,             nw_MessageSize,
      nw_ServiceConfigArg, nw_ResourceQuota,        nw_AresDns,              nw_NativeDns,
      nw_Sockaddr,        nw_HttpProxy,             nw_SecurityFilters,      nw_ExtraFilters,
      nw_Builtins,
  };
  for (Register* plugin : kPlugins) plugin(builder);
}
