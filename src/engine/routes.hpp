#pragma once

// The order in which the command table matches a query, one place for every
// engine: the first matching row answers. Gaps leave room for new rows.
namespace nodewarden::engine {

inline constexpr int kRowSqlServerQueries = 0;  // "mssql_" identifiers on mssql
inline constexpr int kRowMongoFreeze = 10;
inline constexpr int kRowMongoStepDown = 20;
inline constexpr int kRowMongoNodeStatus = 30;
inline constexpr int kRowPostgresPromote = 40;
inline constexpr int kRowPing = 50;
inline constexpr int kRowListMongoLogs = 60;
inline constexpr int kRowSystemMetrics = 70;
inline constexpr int kRowListPostgresLogs = 80;
inline constexpr int kRowReadPostgresConfig = 90;
inline constexpr int kRowAnalyzePostgresLog = 100;
inline constexpr int kRowAnalyzeMongoLog = 110;
inline constexpr int kRowBeforeFallback = 115;  // notes before the engine's fallback
inline constexpr int kRowEngineFallback = 120;  // anything else, on the own platform

}  // namespace nodewarden::engine
