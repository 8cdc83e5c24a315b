// The VN list with tasks on PostgreSQL, run by bench/vn_list.sh:
//
//   QUELM_TEST_PG_URL=postgres://... bench_vn_list
//
// Seeds 100,000 VNs (1,000 names on 100 nodes) and 1,000 RUNNING VN tasks, starts the built
// controller (QUELM_CONTROLLER, default build/bench/controller/quelm-controller) with its token
// check against an in-process fake identity service, then in the same run and database:
//   wrk      GET /v1/vns?limit=50&with_tasks=true&after=<name>&after=<node> at random cursors
//            (WRK_CONNECTIONS, default 64, for DURATION seconds, default 10; the token cached
//            after the warm-up request)
//   pgbench  the page statement with its task join at the same random cursors, with as many
//            clients as wrk has connections
// and prints both rates, their ratio (target >= 0.5) and wrk's latency distribution (target
// p99 < 10 ms). With VN_INDEX=0 the seed drops the index on vns (name, node_id) that the
// migrations create, to compare the lists without it.
#include "migrator.hpp"
#include "pg_database.hpp"
#include "pgbench.hpp"

#include <quelm/testing/fake_identity.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

using namespace quelm_controller;

namespace {

constexpr int kNames = 1000;
constexpr int kNodes = 100;
constexpr int kRunningTasks = 1000;
constexpr std::uint32_t kPoolConnections = 16;

[[noreturn]] void die(const std::string& what) { quelm_bench::die("bench_vn_list", what); }

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// VN i is "vn-NNNN" (i / 100) on "node-NNN" (i % 100); every tenth name of node-007 has a
// RUNNING create task, and one COMPLETED task beside each of those.
void seed(const db::Database& db) {
    auto work = [](db::Connection& c) -> tl::expected<void, db::DbError> {
        auto vns = c.execute_raw(
            "INSERT INTO vns (name, description, node_id, bound_mac, iface, ipv4, ipv6, ipv4_dhcp, ipv6_dhcp, "
            "ipv4_mask, ipv6_mask, vlan_tag, enabled, ipv4_dhcp_enabled, ipv6_dhcp_enabled, nat_enabled, created_at, "
            "updated_at) SELECT 'vn-' || lpad((g / " + std::to_string(kNodes) + ")::text, 4, '0'), 'bench network', "
            "'node-' || lpad((g % " + std::to_string(kNodes) + ")::text, 3, '0'), '52:54:00:12:34:56', 'br0', "
            "'10.0.0.1', 'fd00::1', '10.0.0.10-10.0.0.200', '', '255.255.255.0', '64', g % 4095, true, true, false, "
            "false, now(), now() FROM generate_series(0, " + std::to_string(kNames * kNodes - 1) + ") g");
        if (!vns) return vns;
        auto tasks = c.execute_raw(
            "INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, "
            "operation_type, resource_type, created_at, updated_at) SELECT gen_random_uuid(), 'CreateVnTask', "
            "jsonb_build_object('type', 'CreateVnTask_28ff2574-fff7-45fc-8205-f68c5387cc23', 'value', "
            "jsonb_build_object('node_id', 'node-' || lpad((g % " + std::to_string(kNodes) + ")::text, 3, '0'), "
            "'request', jsonb_build_object('name', 'vn-' || lpad((g / 10)::text, 4, '0'), 'kind', 'BRIDGED', "
            "'description', '', 'bound_mac', '', 'vlan_tag', 0))), s::task_status, "
            "'node-' || lpad((g % " + std::to_string(kNodes) + ")::text, 3, '0'), 'vn-' || lpad((g / 10)::text, 4, '0'), "
            "'create', 'vn', now(), now() FROM generate_series(0, " + std::to_string(kRunningTasks - 1) + ") g, "
            "(VALUES ('RUNNING'), ('COMPLETED')) AS v(s)");
        if (!tasks) return tasks;
        // VN_INDEX=0: without the index that leads with the lists' default sort.
        if (env_or("VN_INDEX", "1") == "0")
            if (auto index = c.execute_raw("DROP INDEX idx_vns_name_node_id"); !index) return index;
        return c.execute_raw("ANALYZE");
    };
    auto seeded = db.run_blocking(work);
    if (!seeded) die(seeded.error().display());
}

// The statement of one page with its tasks, as the controller's VN list reads it.
std::string pgbench_script() {
    return "\\set n random(0, " + std::to_string(kNames - 1) + ")\n\\set d random(0, " + std::to_string(kNodes - 1) +
           ")\n"
           "SELECT vns.*, t.instance_uuid, t.task_name, t.task_data, t.status, t.result, t.node_id AS task_node, "
           "t.resource_id, t.operation_type, t.resource_type, t.created_at AS task_created, t.updated_at AS "
           "task_updated, t.completed_at, t.message FROM vns LEFT JOIN durable_tasks t ON t.node_id = vns.node_id "
           "AND t.resource_id = vns.name AND t.status = 'RUNNING' AND t.resource_type = 'vn' WHERE vns.id IN "
           "(SELECT id FROM vns WHERE name > 'vn-' || lpad(:n::text, 4, '0') OR (name = 'vn-' || lpad(:n::text, 4, "
           "'0') AND node_id > 'node-' || lpad(:d::text, 3, '0')) ORDER BY name, node_id LIMIT 50) ORDER BY "
           "vns.name, vns.node_id;\n";
}

std::string wrk_script() {
    return "math.randomseed(os.time())\n"
           "request = function()\n"
           "  local n = string.format('vn-%04d', math.random(0, " + std::to_string(kNames - 1) + "))\n"
           "  local d = string.format('node-%03d', math.random(0, " + std::to_string(kNodes - 1) + "))\n"
           "  return wrk.format('GET', '/v1/vns?limit=50&with_tasks=true&after=' .. n .. '&after=' .. d)\n"
           "end\n";
}

std::string run(const std::string& command) {
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) die("cannot run: " + command);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    if (::pclose(out) != 0) die(command + " failed:\n" + text);
    return text;
}

// The controller, pinned to `cpus`, its output in `log`; stopped with SIGINT at the end.
class Controller {
public:
    Controller(const std::string& program, const std::string& config, const std::string& cpus,
               const std::string& log) {
        std::vector<std::string> args = {"taskset", "-c", cpus, program, "--config", config};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawnp(&pid_, "taskset", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) die("cannot start " + program);
    }
    ~Controller() {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

private:
    pid_t pid_ = -1;
};

double requests_per_second(const std::string& wrk_output) {
    const auto at = wrk_output.find("Requests/sec:");
    if (at == std::string::npos) die("wrk gave no figure:\n" + wrk_output);
    return std::stod(wrk_output.substr(at + 13));
}

}  // namespace

int main() {
    const char* pg = std::getenv("QUELM_TEST_PG_URL");
    if (!pg || !*pg) die("QUELM_TEST_PG_URL must name a PostgreSQL server");
    const std::string controller_path = env_or("QUELM_CONTROLLER", "build/bench/controller/quelm-controller");
    const std::string duration = env_or("DURATION", "10");
    const std::string connections = env_or("WRK_CONNECTIONS", "64");
    const std::string client_cpus = env_or("CLIENT_CPUS", "4-5");
    const std::string server_cpus = env_or("SERVER_CPUS", "0-3");

    quelm_bench::ScratchDatabase scratch(pg, "quelm_bench_vn_list");
    {
        const db::Database db = quelm_bench::open_migrated("bench_vn_list", scratch.url(), 2);
        seed(db);
    }

    quelm_testing::FakeIdentity identity;
    identity.add_user_token("bench-admin");
    const auto dir = std::filesystem::temp_directory_path() / ("quelm-bench-vn-list-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string port = env_or("PORT", "18573");
    std::ofstream(dir / "c.toml") << "[listener]\ntype = \"tcp\"\naddress = \"127.0.0.1\"\nport = " << port
                                  << "\n[database]\nurl = \"" << scratch.url() << "\"\nmax_connections = "
                                  << kPoolConnections << "\nmin_connections = " << kPoolConnections
                                  << "\n[auth.keystone]\nauth_url = \"" << identity.url()
                                  << "\"\n[auth.keystone.auth.password]\nname = \"quelm\"\npassword = \"service-password\"\n"
                                     "[auth.keystone.auth.password.domain]\nname = \"Default\"\n"
                                     "[auth.keystone.scope.project]\nname = \"admin\"\n"
                                     "[auth.keystone.scope.project.domain]\nid = \"default\"\n"
                                     "[auth.connection]\nrequire_https = false\n";
    ::unsetenv("QUELM_LOG");
    const std::string log = (dir / "controller.log").string();
    Controller controller(controller_path, (dir / "c.toml").string(), server_cpus, log);
    const std::string base = "http://127.0.0.1:" + port;
    for (int i = 0;; ++i) {
        // The first answer also fills the token cache.
        if (std::system(("curl -sf -o /dev/null -H 'x-auth-token: bench-admin' '" + base +
                         "/v1/vns?limit=1&with_tasks=true'")
                            .c_str()) == 0)
            break;
        if (i == 100) die("the controller does not answer; see " + log);
        ::usleep(100000);
    }

    const auto lua = dir / "vns.lua";
    std::ofstream(lua) << wrk_script();
    const std::string wrk = run("taskset -c " + client_cpus + " wrk -t2 -c" + connections + " -d" + duration +
                                "s --latency -s " + lua.string() + " -H 'x-auth-token: bench-admin' " + base + " 2>&1");
    const double rate = requests_per_second(wrk);

    std::string failure;
    const auto reference = quelm_bench::pgbench_tps(
        "-n -M prepared -c " + connections + " -j 2 -T " + duration, pgbench_script(), scratch.url(), failure);
    if (!reference) die(failure);

    std::printf("GET /v1/vns?limit=50&with_tasks=true at random cursors, %s connections, %s s: %.0f requests/s\n",
                connections.c_str(), duration.c_str(), rate);
    std::printf("pgbench, the page statement with its task join, %s clients: %.0f transactions/s\n",
                connections.c_str(), *reference);
    std::printf("ratio %.2f (target >= 0.5)\n", rate / *reference);
    std::printf("%s", wrk.c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
