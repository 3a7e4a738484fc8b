// SPDX-License-Identifier: LGPL-2.1-or-later
#include "onvif_device.h"

#include <arpa/inet.h>
#include <glib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace relay {

namespace {

// Answers the ONVIF device service: device_call picks a handler by the call's name, and the
// handler builds its XML by joining strings. Some answers are fixed text, while others read the
// machine's clock, interfaces, routes or host name anew on each call. Service URLs come from
// onvif_site, so they carry the host by which this client reached the relay. The endpoint
// reference and the scopes are also used by discovery, so a client finds the same identity both
// ways. Text from settings or the system is escaped where it is put into XML, as it may hold
// markup characters.
std::string date_time(const char* tag, GDateTime* t) {
  char date[256];
  std::snprintf(date, sizeof date,
                "<tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second>"
                "</tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month>",
                g_date_time_get_hour(t), g_date_time_get_minute(t), g_date_time_get_second(t),
                g_date_time_get_year(t), g_date_time_get_month(t));
  return std::string("<tt:") + tag + ">" + date + "<tt:Day>" +
         std::to_string(g_date_time_get_day_of_month(t)) + "</tt:Day></tt:Date></tt:" + tag + ">";
}

soap::answer system_date_and_time() {
  GDateTime* utc = g_date_time_new_now_utc();
  // Converted from the same instant as the UTC value, so the two times in one answer cannot
  // straddle a tick. Each is a reference of its own and is released below.
  GDateTime* local = g_date_time_to_local(utc);
  const std::string body =
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
      "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
      "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>" +
      date_time("UTCDateTime", utc) + date_time("LocalDateTime", local) +
      "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";
  g_date_time_unref(local);
  g_date_time_unref(utc);
  return soap::ok(body);
}

soap::answer device_information(const onvif_site& site) {
  // Drops the nine characters of "urn:uuid:", leaving the bare UUID as the serial number. It
  // therefore stays the same for as long as the endpoint reference does.
  const std::string serial = endpoint_reference().substr(9);
  return soap::ok(
      "<tds:GetDeviceInformationResponse><tds:Manufacturer>vlrtsp</tds:Manufacturer>"
      "<tds:Model>" +
      soap::escape(site.settings.onvif_hardware) +
      "</tds:Model><tds:FirmwareVersion>1.0.0</tds:FirmwareVersion>"
      "<tds:SerialNumber>" +
      serial + "</tds:SerialNumber><tds:HardwareId>" + soap::escape(site.settings.onvif_hardware) +
      "</tds:HardwareId></tds:GetDeviceInformationResponse>");
}

// The media part of the older GetCapabilities answer, which writes each flag as an element.
// GetServices reports the same streaming flags as attributes from media_service_capabilities, so a
// change to one belongs in the other too.
std::string media_capabilities(const onvif_site& site) {
  return "<tt:XAddr>" + site.http_url("/onvif/media_service") +
         "</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
         "<tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
         "</tt:StreamingCapabilities>";
}

// The Network and System flags repeat those of device_service_capabilities in element form; keep
// the two in step, or a client gets different answers depending on which call it makes.
soap::answer capabilities(const onvif_site& site) {
  return soap::ok(
      "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>" +
      site.http_url("/onvif/device_service") +
      "</tt:XAddr><tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false"
      "</tt:ZeroConfiguration><tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS>"
      "</tt:Network><tt:System><tt:DiscoveryResolve>true</tt:DiscoveryResolve>"
      "<tt:DiscoveryBye>true</tt:DiscoveryBye><tt:RemoteDiscovery>false</tt:RemoteDiscovery>"
      "<tt:SystemBackup>false</tt:SystemBackup><tt:SystemLogging>false</tt:SystemLogging>"
      "<tt:FirmwareUpgrade>false</tt:FirmwareUpgrade><tt:SupportedVersions><tt:Major>2</tt:Major>"
      "<tt:Minor>5</tt:Minor></tt:SupportedVersions></tt:System></tt:Device><tt:Media>" +
      media_capabilities(site) + "</tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>");
}

// Only the attributes and children of the tds:Capabilities element. Both users, services and
// device_call, add the element around it themselves.
const char* const device_service_capabilities =
    "<tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" IPVersion6=\"false\" "
    "DynDNS=\"false\" NTP=\"0\" HostnameFromDHCP=\"false\"/><tds:Security "
    "UsernameToken=\"true\" HttpDigest=\"true\"/><tds:System DiscoveryResolve=\"true\" "
    "DiscoveryBye=\"true\" RemoteDiscovery=\"false\" SystemBackup=\"false\" "
    "SystemLogging=\"false\" FirmwareUpgrade=\"false\"/>";

// Two profiles at most, matching main's one camera feed and its optional smaller one. A third feed
// would need this number raised.
const char* const media_service_capabilities =
    "<trt:ProfileCapabilities MaximumNumberOfProfiles=\"2\"/><trt:StreamingCapabilities "
    "RTPMulticast=\"false\" RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\" "
    "NonAggregateControl=\"false\" NoRTSPStreaming=\"false\"/>";

// One entry of GetServices. The capabilities passed in must be a complete element in the service's
// own namespace, because the tds:Capabilities written here is only the wrapper around it.
std::string service(const onvif_site& site, const char* ns, const char* path,
                    const std::string& capabilities, bool include) {
  std::string out = std::string("<tds:Service><tds:Namespace>") + ns +
                    "</tds:Namespace><tds:XAddr>" + site.http_url(path) + "</tds:XAddr>";
  if (include) out += "<tds:Capabilities>" + capabilities + "</tds:Capabilities>";
  return out +
         "<tds:Version><tt:Major>2</tt:Major><tt:Minor>5</tt:Minor></tds:Version></tds:Service>";
}

soap::answer services(const soap::element& call, const onvif_site& site) {
  const bool include = call.text_at({"IncludeCapability"}) == "true";
  // For the device service the result holds tds:Capabilities inside tds:Capabilities: the outer
  // one is the wrapper from service, the inner one the device service's own element. The media
  // entry has trt:Capabilities in the same place.
  return soap::ok("<tds:GetServicesResponse>" +
                  service(site, soap::device_ns, "/onvif/device_service",
                          std::string("<tds:Capabilities>") + device_service_capabilities +
                              "</tds:Capabilities>",
                          include) +
                  service(site, soap::media_ns, "/onvif/media_service",
                          std::string("<trt:Capabilities>") + media_service_capabilities +
                              "</trt:Capabilities>",
                          include) +
                  "</tds:GetServicesResponse>");
}

soap::answer scopes(const onvif_site& site) {
  std::string body = "<tds:GetScopesResponse>";
  // Every scope is reported as Fixed, in keeping with device_call, which turns away all calls that
  // would set one.
  for (const std::string& s : onvif_scopes(site.settings))
    body += "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>" + soap::escape(s) +
            "</tt:ScopeItem></tds:Scopes>";
  return soap::ok(body + "</tds:GetScopesResponse>");
}

// Finds the MAC address by walking the same getifaddrs list again: an interface's link-level entry
// (AF_PACKET) is separate from its IPv4 entry and shares only the name. A name without such an
// entry gives all zeros, so the answer always has a well-formed address.
std::string hardware_address(const ifaddrs* all, const char* name) {
  for (const ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || std::string(a->ifa_name) != name)
      continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // Seventeen characters and the terminator. The zeros stay when the link address is not six
    // bytes long, as on links that are not Ethernet-like.
    char text[18] = "00:00:00:00:00:00";
    if (link->sll_halen == 6)
      std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0],
                    link->sll_addr[1], link->sll_addr[2], link->sll_addr[3], link->sll_addr[4],
                    link->sll_addr[5]);
    return text;
  }
  return "00:00:00:00:00:00";
}

int prefix_length(const sockaddr* mask) {
  if (!mask) return 32;
  return __builtin_popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
}

// Each interface with an IPv4 address but loopback, as it is (the relay sets
// none of them).
soap::answer network_interfaces() {
  ifaddrs* all = nullptr;
  std::string body = "<tds:GetNetworkInterfacesResponse>";
  // If the list cannot be read, the call still succeeds, with no interface in it. The list is
  // freed only after the loop, since the names and addresses used inside point into it.
  if (getifaddrs(&all) == 0) {
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
      // An entry may have no address at all, so the null test has to come before the family is
      // read. The family test also keeps the AF_PACKET entries, which hardware_address looks up,
      // from being listed as interfaces.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK))
        continue;
      char address[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, address,
                sizeof address);
      // Escaped once for both uses, the token attribute and the Name element. The lookup by
      // hardware_address needs the raw name.
      const std::string name = soap::escape(a->ifa_name);
      body += "<tds:NetworkInterfaces token=\"" + name +
              "\"><tt:Enabled>true</tt:Enabled><tt:Info><tt:Name>" + name +
              "</tt:Name><tt:HwAddress>" + hardware_address(all, a->ifa_name) +
              "</tt:HwAddress></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config>"
              "<tt:Manual><tt:Address>" +
              address + "</tt:Address><tt:PrefixLength>" +
              std::to_string(prefix_length(a->ifa_netmask)) +
              "</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4>"
              "</tds:NetworkInterfaces>";
    }
    freeifaddrs(all);
  }
  return soap::ok(body + "</tds:GetNetworkInterfacesResponse>");
}

// The IPv4 default gateways of the machine's routing table, as they are.
soap::answer default_gateway() {
  std::ifstream routes("/proc/net/route");
  std::string line, body;
  std::getline(routes, line);  // the column names
  // If the file cannot be opened, no line is read and the answer holds an empty NetworkGateway.
  while (std::getline(routes, line)) {
    char name[64];
    unsigned destination = 0, gateway = 0;
    // The width 63 leaves room for the terminator in name. Destination 0 marks a default route,
    // and gateway 0 a route that goes straight out of the interface, so neither network routes nor
    // gateway-less defaults are listed. Several default routes give several addresses.
    if (std::sscanf(line.c_str(), "%63s %x %x", name, &destination, &gateway) != 3 ||
        destination != 0 || gateway == 0)
      continue;
    in_addr a{};
    a.s_addr = gateway;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    body += std::string("<tt:IPv4Address>") + text + "</tt:IPv4Address>";
  }
  return soap::ok("<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway>" + body +
                  "</tds:NetworkGateway></tds:GetNetworkDefaultGatewayResponse>");
}

soap::answer hostname() {
  return soap::ok(
      "<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>"
      "<tt:Name>" +
      soap::escape(g_get_host_name()) +
      "</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse>");
}

}  // namespace

std::string onvif_site::http_url(const std::string& path) const {
  return std::string(settings.outside.http_scheme()) + "://" + host + ":" + settings.http_port +
         path;
}

std::string onvif_site::rtsp_url(const camera_feed& feed) const {
  return std::string(settings.outside.rtsp_scheme()) + "://" + host + ":" + settings.port +
         feed.path();
}

// A name-based UUID (SHA-1, version 5 style) of the machine's id: stable, and
// telling nothing of the id itself.
const std::string& endpoint_reference() {
  // Computed on the first call and kept until the process ends, so callers may hold the reference,
  // and a later change of the host name cannot alter the identity in mid-run.
  static const std::string made = [] {
    std::ifstream file("/etc/machine-id");
    std::string id;
    std::getline(file, id);
    // Without a readable machine id the host name stands in. The UUID then changes when the host
    // is renamed and the relay restarted.
    if (id.empty()) id = g_get_host_name();
    // The prefix is part of the identity: changing it gives every relay a new UUID, and clients
    // that remember the old one would see a different device.
    const std::string seed = "vlrtsp-relay onvif " + id;
    GChecksum* sha = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha, reinterpret_cast<const guchar*>(seed.data()), gssize(seed.size()));
    guint8 digest[20];
    gsize size = sizeof digest;
    g_checksum_get_digest(sha, digest, &size);
    g_checksum_free(sha);
    // Sets the version nibble to 5 and the top two bits of byte 8 to binary 10, the RFC variant.
    // For example, 0xAB in byte 6 becomes 0x5B, and 0xFF in byte 8 becomes 0xBF. Only the first 16
    // of SHA-1's 20 bytes are used.
    digest[6] = guint8((digest[6] & 0x0F) | 0x50);
    digest[8] = guint8((digest[8] & 0x3F) | 0x80);
    char text[64];
    std::snprintf(text, sizeof text,
                  "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6],
                  digest[7], digest[8], digest[9], digest[10], digest[11], digest[12], digest[13],
                  digest[14], digest[15]);
    return std::string(text);
  }();
  return made;
}

// Discovery announces these scopes and matches probes against them, and GetScopes lists them. The
// strings are returned unescaped, so that they can be compared; whoever writes them into XML must
// escape them.
std::vector<std::string> onvif_scopes(const options& o) {
  const std::string base = "onvif://www.onvif.org/";
  return {base + "Profile/Streaming", base + "type/video_encoder", base + "name/" + o.onvif_name,
          base + "hardware/" + o.onvif_hardware, base + "location/" + o.onvif_location};
}

// Names are compared exactly, and the first match answers. The caller is expected to have checked
// the namespace, as only the local name is looked at here.
soap::answer device_call(const soap::element& call, const onvif_site& site) {
  const std::string& name = call.name;
  if (name == "GetSystemDateAndTime") return system_date_and_time();
  if (name == "GetDeviceInformation") return device_information(site);
  if (name == "GetCapabilities") return capabilities(site);
  if (name == "GetServices") return services(call, site);
  if (name == "GetServiceCapabilities")
    return soap::ok(std::string("<tds:GetServiceCapabilitiesResponse><tds:Capabilities>") +
                    device_service_capabilities +
                    "</tds:Capabilities></tds:GetServiceCapabilitiesResponse>");
  if (name == "GetScopes") return scopes(site);
  if (name == "GetNetworkInterfaces") return network_interfaces();
  if (name == "GetHostname") return hostname();
  if (name == "GetNetworkDefaultGateway") return default_gateway();
  if (name == "GetDNS")
    return soap::ok(
        "<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP>"
        "</tds:DNSInformation></tds:GetDNSResponse>");
  if (name == "GetNTP")
    return soap::ok(
        "<tds:GetNTPResponse><tds:NTPInformation><tt:FromDHCP>false</tt:FromDHCP>"
        "</tds:NTPInformation></tds:GetNTPResponse>");
  if (name == "GetWsdlUrl")
    return soap::ok(
        "<tds:GetWsdlUrlResponse><tds:WsdlUrl>http://www.onvif.org/</tds:WsdlUrl>"
        "</tds:GetWsdlUrlResponse>");
  if (name == "GetEndpointReference")
    return soap::ok("<tds:GetEndpointReferenceResponse><tds:GUID>" + endpoint_reference() +
                    "</tds:GUID></tds:GetEndpointReferenceResponse>");
  // rfind with position 0 can match only at the start, so it is a prefix test: SetHostname and
  // CreateUsers both end here. The fault code is the same as for an unknown action; only the
  // reason text differs.
  if (name.rfind("Set", 0) == 0 || name.rfind("Create", 0) == 0 || name.rfind("Delete", 0) == 0 ||
      name == "SystemReboot")
    return soap::receiver_fault("ter:ActionNotSupported",
                                "the camera application owns its settings: the relay changes none");
  return soap::receiver_fault("ter:ActionNotSupported", "the relay does not offer this action");
}

}  // namespace relay
