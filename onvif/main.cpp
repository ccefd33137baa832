// onvif_server: the ONVIF service. SOAP 1.2 over HTTP on TCP 5555, up to
// eight connections side by side, and WS-Discovery on UDP 3702 in a thread
// of its own. Started from outside the system with no arguments.
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>

#include "onvif/http_server.h"
#include "onvif/onvif_soap.h"
#include "onvif/qeldevconfig.h"

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  soap_set_port(5555);
  {
    std::lock_guard<std::mutex> lk(devstate_mutex);
    soap_refresh_device();
  }
  pthread_t tid;
  if (pthread_create(&tid, nullptr, discover_probe, nullptr) != 0) perror("Fail to create thread!");

  struct soap soap;
  soap_init(&soap);
  soap_set_namespaces(&soap, namespaces);
  soap.bind_flags = SO_REUSEADDR;
  SOAP_SOCKET m = soap_bind(&soap, nullptr, soap_port, 100);
  if (!soap_valid_socket(m)) {
    soap_print_fault(&soap, stderr);
    soap_done(&soap);
    return 1;
  }
  fprintf(stderr, "Socket connection successful: master socket = %d\n", m);
  onvif_http_serve(&soap);
  soap_destroy(&soap);
  soap_end(&soap);
  soap_done(&soap);
  fprintf(stderr, "onvif_server: accept failed, exit\n");
  return 1;
}
