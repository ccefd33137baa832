/*
 * Keeps a named stream's tracks and writes its SDP text. Tracks enter through addSubsession, which
 * numbers them; the numbers make the track ids that lookupSubsessionByTrackId compares, and
 * generateSDPDescription joins the tracks' media lines behind the session's own header. The
 * session owns its tracks and closes them when it is destroyed.
 */
#include "rtsp/server_media_session.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rtsp/usage_environment.h"

// The text is built on first use and then kept, so a call before addSubsession has set the number
// would fix it at "track0".
char const* ServerMediaSubsession::trackId() {
  if (fTrackId[0] == '\0') snprintf(fTrackId, sizeof fTrackId, "track%u", fTrackNumber);
  return fTrackId;
}

ServerMediaSubsession::~ServerMediaSubsession() = default;

ServerMediaSession* ServerMediaSession::createNew(UsageEnvironment& env, char const* streamName, char const* info,
                                                  char const* description, Boolean isSSM,
                                                  char const* miscSDPLines) {
  return new ServerMediaSession(env, streamName, info, description, isSSM, miscSDPLines);
}

ServerMediaSession::ServerMediaSession(UsageEnvironment& env, char const* streamName, char const* info,
                                       char const* description, Boolean isSSM, char const* miscSDPLines)
    : Medium(env),
      fStreamName(streamName ? streamName : ""),
      fInfo(info ? info : (streamName ? streamName : "")),
      fDescription(description ? description : "Session streamed by the RTSP server"),
      fMiscSDPLines(miscSDPLines ? miscSDPLines : ""),
      fIsSSM(isSSM) {
  gettimeofday(&fCreationTime, nullptr);
}

ServerMediaSession::~ServerMediaSession() { deleteAllSubsessions(); }

Boolean ServerMediaSession::addSubsession(ServerMediaSubsession* subsession) {
  // A subsession that already has a parent is refused, since two sessions would otherwise both
  // close it.
  if (subsession == nullptr || subsession->fParentSession != nullptr) return False;
  subsession->fParentSession = this;
  // Taken before the push, so the first track gets 1 and the second 2.
  subsession->fTrackNumber = numSubsessions() + 1;
  fSubsessions.push_back(subsession);
  return True;
}

ServerMediaSubsession* ServerMediaSession::lookupSubsessionByTrackId(char const* trackId) const {
  for (auto* s : fSubsessions) {
    if (strcmp(s->trackId(), trackId) == 0) return s;
  }
  return nullptr;
}

void ServerMediaSession::deleteAllSubsessions() {
  // The list is emptied before the first close, so code run by a close does not find subsessions
  // that are already gone.
  auto subs = std::move(fSubsessions);
  fSubsessions.clear();
  for (auto* s : subs) Medium::close(s);
}

char* ServerMediaSession::generateSDPDescription() {
  char ip[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = ourIPAddress();
  inet_ntop(AF_INET, &a, ip, sizeof ip);

  // First pass: every subsession's lines must be there (their sizes).
  size_t mediaSize = 0;
  for (auto* s : fSubsessions) {
    char const* lines = s->sdpLines();
    if (lines == nullptr) return nullptr;
    mediaSize += strlen(lines);
  }
  char buf[512];
  // The id in the o= line is the creation time, seconds followed by six digits of microseconds:
  // 1700000000 s and 42 us give 1700000000000042.
  snprintf(buf, sizeof buf,
           "v=0\r\n"
           "o=- %ld%06ld 1 IN IP4 %s\r\n"
           "s=%s\r\n"
           "i=%s\r\n"
           "t=0 0\r\n"
           "a=tool:qel RTSP server\r\n"
           "a=type:broadcast\r\n"
           "a=control:*\r\n"
           "a=range:npt=0-\r\n",
           static_cast<long>(fCreationTime.tv_sec), static_cast<long>(fCreationTime.tv_usec), ip,
           fDescription.c_str(), fInfo.c_str());
  std::string sdp = buf;
  if (fIsSSM) sdp += "a=source-filter: incl IN IP4 * " + std::string(ip) + "\r\na=rtcp-unicast: reflection\r\n";
  sdp += fMiscSDPLines;
  sdp.reserve(sdp.size() + mediaSize);
  // Second pass: the text.
  for (auto* s : fSubsessions) {
    char const* lines = s->sdpLines();
    // The lines are fetched anew, so null is checked again; mediaSize only reserved room, and
    // longer lines just make the string grow.
    if (lines == nullptr) return nullptr;
    sdp += lines;
  }
  char* out = new char[sdp.size() + 1];
  memcpy(out, sdp.c_str(), sdp.size() + 1);
  return out;
}
