@echo off
rem veltra-light-run.cmd SITEFILE
rem One scheduled run of Veltra light, as the Task Scheduler starts it.
rem SITEFILE is a .cmd file of "set" lines that the site keeps beside its
rem folders (see the README, "Schedule"):
rem   VELTRA_LOG     the log file to append to (required)
rem   VELTRA_INBOX   the inbox folder (required: a task's current folder is
rem                  no inbox)
rem   VELTRA_MODE    a mode word, or several that run one after the other
rem                  ("all df"); default all
rem   VELTRA_RECEIVE, VELTRA_SITENO, VELTRA_TARGET_ROOT, VELTRA_TARGET_FOLDER
rem                  the other arguments of veltra-light; unset = the default
rem   VELTRA_RUN_RECORD, VELTRA_METRICS
rem                  the run record and the metrics file that each run
rem                  replaces at its end; unset = none. With several mode
rem                  words each run writes its own, named with "-MODE" before
rem                  the extension (veltra-light-df.json).
rem Around each mode's run a start and an end line with the local date and
rem time (ISO 8601, 2026-12-21T14:05:09) go into the log, the run's console
rem lines between them. The exit status is that of the last run (0 after
rem any run, see the README), 2 for a missing or incomplete SITEFILE.
setlocal
set "here=%~dp0"
if "%~1"=="" goto usage
if not exist "%~1" goto usage
call "%~1"
if not defined VELTRA_LOG goto usage
if not defined VELTRA_INBOX goto usage
if not defined VELTRA_MODE set "VELTRA_MODE=all"
rem A blank argument stands for the default; an empty "" would move the
rem arguments after it up one place.
for %%v in (VELTRA_RECEIVE VELTRA_SITENO VELTRA_TARGET_ROOT VELTRA_TARGET_FOLDER) do if not defined %%v set "%%v= "
set modes=0
for %%m in (%VELTRA_MODE%) do set /a modes+=1
set status=0
for %%m in (%VELTRA_MODE%) do call :run %%m
exit /b %status%

:run
setlocal
if %modes% gtr 1 (
  if defined VELTRA_RUN_RECORD for %%f in ("%VELTRA_RUN_RECORD%") do set "VELTRA_RUN_RECORD=%%~dpnf-%1%%~xf"
  if defined VELTRA_METRICS for %%f in ("%VELTRA_METRICS%") do set "VELTRA_METRICS=%%~dpnf-%1%%~xf"
)
call :stamp
>>"%VELTRA_LOG%" echo ==== %stamp% veltra-light %1 "%VELTRA_INBOX%"
"%here%veltra-light.exe" %1 "%VELTRA_INBOX%" "%VELTRA_RECEIVE%" "%VELTRA_SITENO%" "%VELTRA_TARGET_ROOT%" "%VELTRA_TARGET_FOLDER%" >>"%VELTRA_LOG%" 2>&1
set status=%ERRORLEVEL%
call :stamp
>>"%VELTRA_LOG%" echo ==== %stamp% veltra-light %1 ended with exit status %status%
endlocal & set "status=%status%"
exit /b

rem The local date and time in ISO 8601, whatever the account's locale: from
rem WMI, or from PowerShell where wmic is not installed; the locale's format
rem if neither answers.
:stamp
set "stamp="
for /f "skip=1" %%t in ('wmic os get LocalDateTime 2^>nul') do if not defined stamp set "stamp=%%t"
if not defined stamp for /f %%t in ('powershell -NoProfile -Command "Get-Date -Format yyyyMMddHHmmss" 2^>nul') do set "stamp=%%t"
if not defined stamp (
  set "stamp=%DATE% %TIME%"
  exit /b
)
set "stamp=%stamp:~0,4%-%stamp:~4,2%-%stamp:~6,2%T%stamp:~8,2%:%stamp:~10,2%:%stamp:~12,2%"
exit /b

:usage
echo usage: %~nx0 SITEFILE, a .cmd file that sets at least VELTRA_LOG and VELTRA_INBOX 1>&2
exit /b 2
