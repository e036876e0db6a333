#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/mssql/sql_session.hpp"

namespace nodewarden::engine::mssql::testing {

// A result set from a header and rows.
inline ResultSet Table(std::vector<std::string> columns, std::vector<ValueList> rows = {}) {
  ResultSet rs;
  rs.columns = std::move(columns);
  rs.rows = std::move(rows);
  return rs;
}

// A server of scripted answers: each batch gets the answer of the first rule
// whose text it contains; a batch no rule knows fails. Records the logins and
// batches it saw.
class ScriptedSql {
 public:
  // Answers batches containing `match`; replaces an earlier rule of the same
  // text, so tests can change what the server says between cycles.
  void On(std::string match, Expected<BatchResult> answer) {
    std::lock_guard lock(mu_);
    for (auto& rule : rules_) {
      if (rule.first == match) {
        rule.second = std::move(answer);
        return;
      }
    }
    rules_.emplace_back(std::move(match), std::move(answer));
  }
  void OnRows(std::string match, ResultSet rs) { On(std::move(match), BatchResult{std::move(rs)}); }
  void OnError(std::string match, std::string message) {
    On(std::move(match), Fail(Error::Database(std::move(message))));
  }
  void FailConnect(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    connect_error_ = std::move(e);
  }
  void FailPing(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    ping_error_ = std::move(e);
  }

  Connector connector() {
    return [this](const Login& login) -> Expected<std::unique_ptr<SqlSession>> {
      std::lock_guard lock(mu_);
      logins_.push_back(login);
      if (connect_error_) return Fail(*connect_error_);
      ++open_;
      return std::unique_ptr<SqlSession>(new Session(*this));
    };
  }

  std::vector<std::string> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<Login> Logins() const {
    std::lock_guard lock(mu_);
    return logins_;
  }
  // Connections opened and not yet closed.
  int OpenConnections() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  void ClearBatches() {
    std::lock_guard lock(mu_);
    batches_.clear();
  }

 private:
  class Session final : public SqlSession {
   public:
    explicit Session(ScriptedSql& server) : server_(server) {}
    ~Session() override {
      std::lock_guard lock(server_.mu_);
      --server_.open_;
    }
    Status Ping(std::optional<std::chrono::milliseconds>) override {
      std::lock_guard lock(server_.mu_);
      if (server_.ping_error_) return Fail(*server_.ping_error_);
      return {};
    }
    Expected<BatchResult> Run(const std::string& sql) override {
      std::lock_guard lock(server_.mu_);
      server_.batches_.push_back(sql);
      for (const auto& [match, answer] : server_.rules_) {
        if (sql.find(match) != std::string::npos) return answer;
      }
      return Fail(Error::Database("no scripted answer"));
    }

   private:
    ScriptedSql& server_;
  };

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Expected<BatchResult>>> rules_;
  std::optional<Error> connect_error_;
  std::optional<Error> ping_error_;
  std::vector<std::string> batches_;
  std::vector<Login> logins_;
  int open_ = 0;
};

}  // namespace nodewarden::engine::mssql::testing
