// SPDX-License-Identifier: LGPL-2.1-or-later
#include "onvif_media.h"

#include <cmath>
#include <string>

namespace relay {

namespace {

// Answers the ONVIF media calls by building XML strings from what the feeds report at that moment;
// nothing is cached or changed here. media_call picks a builder by the call's name, the builder
// turns the token in the call into a feed index through feed_of, and small fragment functions
// write the parts that several answers share. Feed 0 is the main stream and must exist, since the
// source's size and rate are taken from it. Tokens are made from the index and never stored, so
// the functions that make them and feed_of have to agree.
const char* const source_token = "camera";
const char* const source_configuration_token = "camera_source";

// Two feeds are the most these names can tell apart: each index above 0 gives "sub".
std::string profile_token(size_t feed) { return feed == 0 ? "main" : "sub"; }
// Built on the profile's token, so feed 1 has the profile "sub" and the encoder "sub_encoder".
std::string encoder_token(size_t feed) { return profile_token(feed) + "_encoder"; }

// The feed a profile or encoder token names; feeds.size() for none.
size_t feed_of(const onvif_site& site, const std::string& token) {
  // Both kinds of token match here, so a caller that accepts only one kind must compare again with
  // profile_token or encoder_token.
  for (size_t i = 0; i < site.feeds.size(); ++i)
    if (token == profile_token(i) || token == encoder_token(i)) return i;
  return site.feeds.size();
}

// Only the two inner elements: the caller wraps them, in Resolution or in ResolutionsAvailable.
std::string resolution(const feed_facts& f) {
  return "<tt:Width>" + std::to_string(f.width) + "</tt:Width><tt:Height>" +
         std::to_string(f.height) + "</tt:Height>";
}

// Rounds to the nearest whole number, as 29.97 to 30; a rate that is not above zero gives 0.
int whole_rate(const feed_facts& f) { return f.rate > 0 ? int(std::lround(f.rate)) : 0; }

// Every profile shares this one configuration, so UseCount is the number of feeds and the bounds
// are the main stream's size, even inside the sub-stream's profile. The tag is a parameter because
// the same content appears under one name in a profile and under another in the list of
// configurations.
std::string source_configuration(const onvif_site& site, const char* tag) {
  const feed_facts main = site.feeds[0]->facts();
  return std::string("<") + tag + " token=\"" + source_configuration_token +
         "\"><tt:Name>camera</tt:Name><tt:UseCount>" + std::to_string(site.feeds.size()) +
         "</tt:UseCount><tt:SourceToken>" + source_token +
         "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"" + std::to_string(main.width) +
         "\" height=\"" + std::to_string(main.height) + "\"/></" + tag + ">";
}

// H.265 has no place in the ver10 schema's encodings; clients that know it
// read "H265" there, as cameras send it.
std::string encoder_configuration(const onvif_site& site, size_t feed, const char* tag) {
  // One reading of the facts serves the whole element, so width, height and rate belong together.
  const feed_facts f = site.feeds[feed]->facts();
  const bool h265 = site.settings.h265;
  // An interval not yet above zero is given as 1, so clients never see a group of pictures with no
  // length.
  const std::string gov = std::to_string(f.keyframe_interval > 0 ? f.keyframe_interval : 1);
  std::string out = std::string("<") + tag + " token=\"" + encoder_token(feed) + "\"><tt:Name>" +
                    profile_token(feed) + "</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>" +
                    (h265 ? "H265" : "H264") + "</tt:Encoding><tt:Resolution>" + resolution(f) +
                    "</tt:Resolution><tt:Quality>1</tt:Quality><tt:RateControl>"
                    "<tt:FrameRateLimit>" +
                    std::to_string(whole_rate(f)) +
                    "</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
                    "<tt:BitrateLimit>0</tt:BitrateLimit></tt:RateControl>";
  // The schema fixes the order of the elements: this block belongs after RateControl and before
  // Multicast, which is why the text is added in pieces. With H.265 it is left out, and the group
  // length with it.
  if (!h265)
    out += "<tt:H264><tt:GovLength>" + gov +
           "</tt:GovLength><tt:H264Profile>Baseline</tt:H264Profile></tt:H264>";
  // The zero address, port and TTL go with a relay that sends no multicast.
  return out +
         "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0"
         "</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port><tt:TTL>0</tt:TTL>"
         "<tt:AutoStart>false</tt:AutoStart></tt:Multicast><tt:SessionTimeout>PT60S"
         "</tt:SessionTimeout></" +
         tag + ">";
}

// Marked fixed because clients can neither delete nor alter a profile: media_call refuses those
// actions. The source configuration comes before the encoder's, as the schema orders them.
std::string profile(const onvif_site& site, size_t feed, const char* tag) {
  return std::string("<") + tag + " token=\"" + profile_token(feed) +
         "\" fixed=\"true\"><tt:Name>" + (feed == 0 ? "main stream" : "sub-stream") + "</tt:Name>" +
         source_configuration(site, "tt:VideoSourceConfiguration") +
         encoder_configuration(site, feed, "tt:VideoEncoderConfiguration") + "</" + tag + ">";
}

// The word given ends the sentence: "profile" makes "there is no such profile".
soap::answer no_such(const char* what) {
  return soap::sender_fault("ter:InvalidArgVal", std::string("there is no such ") + what);
}

soap::answer profiles(const onvif_site& site) {
  std::string body = "<trt:GetProfilesResponse>";
  for (size_t i = 0; i < site.feeds.size(); ++i) body += profile(site, i, "trt:Profiles");
  return soap::ok(body + "</trt:GetProfilesResponse>");
}

soap::answer one_profile(const soap::element& call, const onvif_site& site) {
  const size_t feed = feed_of(site, call.text_at({"ProfileToken"}));
  // The size test must come first, as it marks an unknown token. The second test turns away an
  // encoder's token: "main_encoder" finds feed 0, but that feed's profile is "main".
  if (feed == site.feeds.size() || call.text_at({"ProfileToken"}) != profile_token(feed))
    return no_such("profile");
  return soap::ok("<trt:GetProfileResponse>" + profile(site, feed, "trt:Profile") +
                  "</trt:GetProfileResponse>");
}

// The URL is escaped because an ampersand in it would break the XML. The two false flags and the
// zero timeout tell the client that the URL does not expire.
std::string media_uri(const std::string& uri) {
  return "<trt:MediaUri><tt:Uri>" + soap::escape(uri) +
         "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>"
         "false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>";
}

// RTP over RTSP, by UDP or within the RTSP connection: the relay serves both
// at the same URL. It serves no multicast and no RTSP over HTTP.
soap::answer stream_uri(const soap::element& call, const onvif_site& site) {
  const std::string token = call.text_at({"ProfileToken"});
  const size_t feed = feed_of(site, token);
  if (feed == site.feeds.size() || token != profile_token(feed)) return no_such("profile");
  const std::string stream = call.text_at({"StreamSetup", "Stream"});
  const std::string protocol = call.text_at({"StreamSetup", "Transport", "Protocol"});
  // Only these two values are refused; any other stream or protocol, an empty one included, gets
  // the URL.
  if (stream == "RTP-Multicast")
    return soap::sender_fault("ter:InvalidStreamSetup", "the relay serves no multicast");
  if (protocol == "HTTP")
    return soap::sender_fault("ter:InvalidStreamSetup", "the relay serves no RTSP over HTTP");
  return soap::ok("<trt:GetStreamUriResponse>" + media_uri(site.rtsp_url(*site.feeds[feed])) +
                  "</trt:GetStreamUriResponse>");
}

soap::answer snapshot_uri(const soap::element& call, const onvif_site& site) {
  const std::string token = call.text_at({"ProfileToken"});
  const size_t feed = feed_of(site, token);
  if (feed == site.feeds.size() || token != profile_token(feed)) return no_such("profile");
  // The snapshot comes from the main feed's path whichever profile was asked for; the token only
  // has to name an existing profile.
  return soap::ok("<trt:GetSnapshotUriResponse>" +
                  media_uri(site.http_url(site.feeds[0]->path() + "/snapshot.jpg")) +
                  "</trt:GetSnapshotUriResponse>");
}

// There is one source however many feeds there are, described by the main stream's size and
// rounded rate.
soap::answer video_sources(const onvif_site& site) {
  const feed_facts main = site.feeds[0]->facts();
  return soap::ok(std::string("<trt:GetVideoSourcesResponse><trt:VideoSources token=\"") +
                  source_token + "\"><tt:Framerate>" + std::to_string(whole_rate(main)) +
                  "</tt:Framerate><tt:Resolution>" + resolution(main) +
                  "</tt:Resolution></trt:VideoSources></trt:GetVideoSourcesResponse>");
}

soap::answer encoder_configurations(const onvif_site& site) {
  std::string body = "<trt:GetVideoEncoderConfigurationsResponse>";
  for (size_t i = 0; i < site.feeds.size(); ++i)
    body += encoder_configuration(site, i, "trt:Configurations");
  return soap::ok(body + "</trt:GetVideoEncoderConfigurationsResponse>");
}

soap::answer encoder_configuration_of(const soap::element& call, const onvif_site& site) {
  const std::string token = call.text_at({"ConfigurationToken"});
  const size_t feed = feed_of(site, token);
  // The reverse of the test for profiles: here "main" is refused and "main_encoder" accepted.
  if (feed == site.feeds.size() || token != encoder_token(feed)) return no_such("configuration");
  return soap::ok("<trt:GetVideoEncoderConfigurationResponse>" +
                  encoder_configuration(site, feed, "trt:Configuration") +
                  "</trt:GetVideoEncoderConfigurationResponse>");
}

// What a configuration could be set to: exactly what it is.
soap::answer encoder_options(const soap::element& call, const onvif_site& site) {
  const std::string token = call.text_at({"ConfigurationToken"});
  // This local hides the function profile() for the rest of the body.
  const std::string profile = call.text_at({"ProfileToken"});
  // A configuration token wins when both are given. Either kind of token is good in either place,
  // since only feed_of judges it.
  size_t feed = feed_of(site, !token.empty() ? token : profile);
  // With no token at all the question is a general one, answered for the main stream; without this
  // line the empty token would match no feed and give a fault.
  if (token.empty() && profile.empty()) feed = 0;
  if (feed == site.feeds.size()) return no_such("configuration");
  const feed_facts f = site.feeds[feed]->facts();
  // The same text fills Min and Max below, so a measured rate of 25 is offered as the range 25 to
  // 25.
  const std::string rate = std::to_string(whole_rate(f));
  const std::string gov = std::to_string(f.keyframe_interval > 0 ? f.keyframe_interval : 1);
  std::string body =
      "<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options><tt:QualityRange><tt:Min>1"
      "</tt:Min><tt:Max>1</tt:Max></tt:QualityRange>";
  // With H.265 the answer holds the quality range alone.
  if (!site.settings.h265)
    body += "<tt:H264><tt:ResolutionsAvailable>" + resolution(f) +
            "</tt:ResolutionsAvailable><tt:GovLengthRange><tt:Min>" + gov + "</tt:Min><tt:Max>" +
            gov + "</tt:Max></tt:GovLengthRange><tt:FrameRateRange><tt:Min>" + rate +
            "</tt:Min><tt:Max>" + rate +
            "</tt:Max></tt:FrameRateRange><tt:EncodingIntervalRange><tt:Min>1</tt:Min><tt:Max>1"
            "</tt:Max></tt:EncodingIntervalRange><tt:H264ProfilesSupported>Baseline"
            "</tt:H264ProfilesSupported></tt:H264>";
  return soap::ok(body + "</trt:Options></trt:GetVideoEncoderConfigurationOptionsResponse>");
}

// These claims must keep in step with the code above: SnapshotUri with snapshot_uri, RTPMulticast
// with the refusal in stream_uri, and the two profiles with the two names profile_token can make.
const char* const service_capabilities =
    "<trt:GetServiceCapabilitiesResponse><trt:Capabilities SnapshotUri=\"true\" Rotation=\"false\" "
    "VideoSourceMode=\"false\" OSD=\"false\"><trt:ProfileCapabilities "
    "MaximumNumberOfProfiles=\"2\"/><trt:StreamingCapabilities RTPMulticast=\"false\" "
    "RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\" NonAggregateControl=\"false\" "
    "NoRTSPStreaming=\"false\"/></trt:Capabilities></trt:GetServiceCapabilitiesResponse>";

}  // namespace

// Only the name is compared, so the caller must already have checked the namespace, as
// onvif_services::answer does.
soap::answer media_call(const soap::element& call, const onvif_site& site) {
  const std::string& name = call.name;
  if (name == "GetProfiles") return profiles(site);
  if (name == "GetProfile") return one_profile(call, site);
  if (name == "GetStreamUri") return stream_uri(call, site);
  if (name == "GetSnapshotUri") return snapshot_uri(call, site);
  if (name == "GetVideoSources") return video_sources(site);
  if (name == "GetVideoSourceConfigurations")
    return soap::ok("<trt:GetVideoSourceConfigurationsResponse>" +
                    source_configuration(site, "trt:Configurations") +
                    "</trt:GetVideoSourceConfigurationsResponse>");
  if (name == "GetVideoEncoderConfigurations") return encoder_configurations(site);
  if (name == "GetVideoEncoderConfiguration") return encoder_configuration_of(call, site);
  if (name == "GetVideoEncoderConfigurationOptions") return encoder_options(call, site);
  // An empty list, not a fault: a client that asks for audio learns that there is none and can go
  // on.
  if (name == "GetAudioSources") return soap::ok("<trt:GetAudioSourcesResponse/>");
  if (name == "GetAudioEncoderConfigurations")
    return soap::ok("<trt:GetAudioEncoderConfigurationsResponse/>");
  if (name == "GetServiceCapabilities") return soap::ok(service_capabilities);
  // rfind from position 0 matches only at the start, so this catches whole families such as
  // SetVideoEncoderConfiguration. The fault code is the same as the last one; only the reason
  // differs.
  if (name.rfind("Set", 0) == 0 || name.rfind("Create", 0) == 0 || name.rfind("Delete", 0) == 0 ||
      name.rfind("Add", 0) == 0 || name.rfind("Remove", 0) == 0)
    return soap::receiver_fault("ter:ActionNotSupported",
                                "the camera application owns its settings: the relay changes none");
  return soap::receiver_fault("ter:ActionNotSupported", "the relay does not offer this action");
}

}  // namespace relay
