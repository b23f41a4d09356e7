#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "util/paths.hpp"

namespace tc {

// Everything the server takes from its surroundings. The defaults are the fixed production
// values; tests build their own with temporary directories, ephemeral ports and short tickers.
struct Settings {
  std::string ConfigRoot = "/etc/tallowcrest-proxy";
  std::string SitesAvailableDir = "/etc/tallowcrest-proxy/sites-available";
  std::string SitesEnabledDir = "/etc/tallowcrest-proxy/sites-enabled";
  std::string CertDir = "/etc/tallowcrest-proxy/certs";
  std::string DashboardFile = "/etc/tallowcrest-proxy/dashboard.json";
  std::string LogDir = "/var/log/tallowcrest-proxy";
  std::string PidFile = "/var/run/tallowcrest-proxy.pid";

  std::string listenHost = "";  // empty: every interface
  unsigned short httpPort = 80;
  unsigned short httpsPort = 443;

  // ACME: directory URL and account contact used when TC_SSL_EMAIL is unset or empty.
  std::string acmeDirectory = "https://acme-v02.api.letsencrypt.org/directory";
  std::string placeholderContact = "admin@localhost";
  // Challenge type to use: "" picks tls-alpn-01 when offered, else http-01; "tls-alpn-01" or
  // "http-01" forces one (tests).
  std::string acmeChallenge;

  std::string statsFallbackToken = TC_STATS_FALLBACK_TOKEN;

  std::chrono::milliseconds reloadInterval{30'000};
  std::chrono::milliseconds healthInterval{30'000};
  std::chrono::milliseconds heartbeatInterval{30'000};
  std::chrono::milliseconds sweepInterval{60'000};

  // Per connection, on the public listeners and the operations API alike.
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{60'000};

  // Memory bounds against hostile keys: the response cache's total charge (bodies, keys and
  // bookkeeping), the rate limiter's number of open windows, the operations API's open
  // connections (more wait in the listen backlog).
  std::size_t cacheMaxBytes = 256u << 20;
  std::size_t rateLimitMaxWindows = 1'000'000;
  std::size_t opsMaxConnections = 256;

  // An upstream that failed to connect (or a probe) is passed over this long unless every
  // upstream of its location is; afterwards requests try it again.
  std::chrono::milliseconds upstreamHoldOff{10'000};

  // Idle upstream connections kept per event loop, for each upstream and in all
  // (TC_UPSTREAM_IDLE_PER_HOST, TC_UPSTREAM_IDLE_TOTAL). A finished exchange returns its
  // connection within these bounds; steady load reuses it instead of opening another, and an
  // idle one still closes after 90 s.
  std::size_t upstreamIdlePerHost = 512;
  std::size_t upstreamIdleTotal = 2048;

  // Certificates for configured names are obtained in the background after start and after
  // every reload, so the first visitor does not wait (on the real server unless
  // TC_ACME_BACKGROUND is "off"; tests ask for it).
  bool backgroundIssuance = false;

  // A stop (SIGTERM, SIGINT) or an upgrade (SIGUSR2) lets open requests finish this long
  // (TC_DRAIN_SECONDS); a successor started by an upgrade must report ready within upgradeWait.
  std::chrono::milliseconds drainTimeout{10'000};
  std::chrono::milliseconds upgradeWait{30'000};

  // Cluster mode (TC_CLUSTER_REDIS): the Redis URL several instances share, empty on a single
  // machine; the prefix of every key (TC_CLUSTER_PREFIX), so several clusters can share one
  // Redis. Certificates stored by another instance are looked for every clusterSyncInterval;
  // an issuance lock lapses clusterLockLease after its holder stops renewing it.
  std::string clusterRedis;
  std::string clusterPrefix = "tc-proxy:";
  // Secret sealing the private keys stored in Redis (TC_CLUSTER_KEY); empty: stored unsealed.
  std::string clusterKey;
  std::chrono::milliseconds clusterSyncInterval{20'000};
  std::chrono::milliseconds clusterLockLease{30'000};

  unsigned workers = 0;  // 0: one event loop per core

  // Access-log lines: the plain line, or one JSON object per line (TC_ACCESS_LOG_FORMAT=json).
  enum class AccessLogFormat { line, json };
  AccessLogFormat accessLogFormat = AccessLogFormat::line;
  // Per-loop traffic counters behind /metrics (TC_METRICS=off turns them and the page off).
  bool metrics = true;
  // HTTP/3 on UDP httpsPort beside TCP, advertised with Alt-Svc (TC_HTTP3=off turns it off).
  bool http3 = true;
};

// Settings for the real server: defaults, plus what the environment may change
// (TC_ACME_DIRECTORY, TC_ACME_BACKGROUND, TC_DRAIN_SECONDS, TC_ACCESS_LOG_FORMAT, TC_METRICS,
// TC_HTTP3, TC_CLUSTER_REDIS, TC_CLUSTER_PREFIX, TC_CLUSTER_KEY).
Settings settingsFromEnvironment();

}  // namespace tc
