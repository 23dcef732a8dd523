# Compiled-in defaults of the build configuration. In development and test builds every value can
# be overridden at run time through the JSON file named by TORVEX_ENDPOINTS. Every other build
# (the release preset, a distribution's own package, a plain `cmake -B build`) leaves that out, so
# nothing in a user's environment can send passwords, tokens or update downloads elsewhere. A
# deployment sets its own values here.
# Defaults point at reserved names and documentation addresses until a real deployment sets them.
set(TORVEX_ACCOUNT_API_BASE "https://account.velmora.example" CACHE STRING "Account service origin")
set(TORVEX_VPN_WEB_BASE "https://vpn.velmora.example" CACHE STRING "VPN web site origin")
set(TORVEX_UPDATE_SITE_BASE "https://torvex.velmora.example" CACHE STRING "Update site origin")
set(TORVEX_VPN_SERVER_ADDRESS "203.0.113.10" CACHE STRING "IPv4 address of the provider's server")
# The VPN backend is plain HTTP on the VPN server's own address, port 2096: empty derives it from
# TORVEX_VPN_SERVER_ADDRESS. (A cache from before keeps the old HTTPS default; that one derives too.)
set(TORVEX_VPN_API_BASE "" CACHE STRING "VPN backend origin (empty: http://<VPN_SERVER_ADDRESS>:2096)")
if(TORVEX_VPN_API_BASE STREQUAL "" OR TORVEX_VPN_API_BASE STREQUAL "https://203.0.113.10")
    set(TORVEX_VPN_API_BASE_VALUE "http://${TORVEX_VPN_SERVER_ADDRESS}:2096")
else()
    set(TORVEX_VPN_API_BASE_VALUE "${TORVEX_VPN_API_BASE}")
endif()
set(TORVEX_RELAY_SERVER_ADDRESS "203.0.113.20" CACHE STRING "IPv4 address of the relay server in Russia")
set(TORVEX_GEO_LOOKUP_URL "http://ip-api.com" CACHE STRING "IP geolocation service")
# https: the core's delay endpoint throws away a plain-HTTP "url" and probes its own default instead.
# (A cache from before keeps the old plain-HTTP default; that one is replaced.)
set(TORVEX_PROBE_URL "https://cp.cloudflare.com/generate_204" CACHE STRING "Connectivity check URL")
if(TORVEX_PROBE_URL STREQUAL "http://cp.cloudflare.com/generate_204")
    set(TORVEX_PROBE_URL "https://cp.cloudflare.com/generate_204" CACHE STRING "Connectivity check URL" FORCE)
endif()
set(TORVEX_REMOTE_DNS_SERVER "1.1.1.1" CACHE STRING "DNS-over-HTTPS resolver address")
set(TORVEX_PROVIDER_DOMAIN "velmora.example" CACHE STRING "Provider's domain")
set(TORVEX_BUILTIN_PROXY_CIDR "203.0.113.10/32" CACHE STRING "Address always sent through the tunnel")

set(TORVEX_RELAY_USER_ID "3f7e2d10-6b5a-4c8e-9d21-7e0f5a6b8c34" CACHE STRING "VLESS user id of the bootstrap run")
set(TORVEX_RELAY_DIRECT_NAME_A "www.microsoft.com" CACHE STRING "TLS server name of the reality entry")
set(TORVEX_RELAY_DIRECT_NAME_B "www.apple.com" CACHE STRING "TLS server name of the grpc entry")
set(TORVEX_RELAY_DIRECT_PUBLIC_KEY "fyAGanDxxETH1SpxNhgVLvYNaFqFk0HTSD_qRCCzCAY" CACHE STRING "REALITY key of the direct server")
set(TORVEX_RELAY_DIRECT_SHORT_ID "9c27b3f1" CACHE STRING "REALITY short id of the direct server")
set(TORVEX_RELAY_SERVICE_NAME "e1f93c05b7" CACHE STRING "gRPC service name of the grpc entry")
set(TORVEX_RELAY_PUBLIC_KEY "zUs6UShSMcActqGI6S_zAQum-ix3gYIhYodTVmOD7YU" CACHE STRING "REALITY key of the relay server")
set(TORVEX_RELAY_SHORT_ID "6b3f91c7" CACHE STRING "REALITY short id of the relay server")
set(TORVEX_RELAY_NAME_1 "ya.ru" CACHE STRING "Server name of relay entry 0")
set(TORVEX_RELAY_NAME_2 "vk.com" CACHE STRING "Server name of relay entry 1")
set(TORVEX_RELAY_NAME_3 "cdn.velmora.example" CACHE STRING "Server name of relay entry 2")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config_defaults.h.in
               ${CMAKE_BINARY_DIR}/generated/build_config_defaults.h @ONLY)

# Off unless asked for: only the presets for development, tests, the demo, the benchmark and
# fuzzing turn it on.
option(TORVEX_ENDPOINTS_OVERRIDE "Honour the TORVEX_ENDPOINTS file at run time (development and test builds only)" OFF)
