// The records the page reads from the program's commands and the server's state messages.

export interface PairingInfo {
  id: string;
  pin: string;
  desktopId: string;
  desktopName: string;
  pairUrl: string;
  expiresAt: string;
}

export interface ServerEndpoint {
  baseUrl: string;
  wsUrl: string;
  desktopName: string;
  authToken: string;
  lanAddresses: string[];
}

export interface Device {
  id: string;
  name: string;
  platform: string;
  pairedAt: string;
  lastSeenAt?: string;
  isConnected?: boolean;
  connectionType?: string;
}

export type DeckAction = { type: string; [key: string]: unknown };

export interface DeckButton {
  id: string;
  label: string;
  iconAssetId?: string;
  color: string;
  actions: DeckAction[];
}

export interface DeckPage {
  id: string;
  name: string;
  columns: number;
  buttons: DeckButton[];
}

export interface Profile {
  id: string;
  name: string;
  activePageId: string;
  pages: DeckPage[];
}

export interface MusicState {
  isAvailable: boolean;
  isPlaying: boolean;
  title?: string;
  artist?: string;
  album?: string;
  artworkAssetId?: string;
  durationMs?: number;
  positionMs?: number;
  volumePercent?: number;
  source?: string;
}

export interface SystemState {
  cpuPercent: number;
  memoryUsedBytes: number;
  memoryTotalBytes: number;
  memoryPercent: number;
  networkRxBytesPerSec: number;
  networkTxBytesPerSec: number;
  cpuTemperatureCelsius?: number;
  gpuTemperatureCelsius?: number;
  batteryPercent?: number;
  batteryIsCharging?: boolean;
  powerSource?: string;
  updatedAt: string;
}

export interface LiveState {
  desktopPlatform?: string;
  profiles?: Profile[];
  activeProfileId?: string;
  music?: MusicState;
  lyrics?: Record<string, unknown>;
  system?: SystemState;
  obs?: Record<string, unknown>;
  devices?: Device[];
}

export interface SetupCheck {
  id: string;
  label: string;
  detail: string;
  state: "ready" | "needsAction" | "pending";
  required: boolean;
}

export interface StartupPreflightStatus {
  developmentMode: boolean;
  platform: string;
  servicesStarted: boolean;
  canStart: boolean;
  checks: SetupCheck[];
}

export interface AutostartStatus {
  supported: boolean;
  enabled: boolean;
  requiresInstallation: boolean;
}

export interface AccessibilityStatus {
  supported: boolean;
  granted: boolean;
  requiresInstallation: boolean;
  inputBackend: string;
}

export interface ObsConfigView {
  host: string;
  port: number;
  hasPassword: boolean;
}

export interface DesktopUpdateStatus {
  currentVersion: string;
  latestVersion: string;
  minimumSupportedVersion: string;
  channel: string;
  updateAvailable: boolean;
  updateRequired: boolean;
  publishedAt: string;
}

export interface WindowsApplicationSelection {
  path: string;
  displayName: string;
  iconAssetId: string | null;
}

export interface UsbConnectionStatus {
  iosBackendAvailable: boolean;
  iosDevices: number;
  iosActiveConnections: number;
  iosLastError: string | null;
  androidActiveConnections: number;
  androidLastError: string | null;
}

export interface SecondScreenSession {
  deviceId: string | null;
  deviceName: string;
  platform: string | null;
  sessionId: string;
  state: {
    isActive?: boolean;
    displayMode?: string;
    width?: number;
    height?: number;
    framerate?: number;
    orientation?: string;
    [key: string]: unknown;
  };
}

export interface CameraStatus {
  isRunning: boolean;
  sourceActive: boolean;
  sourceDeviceId: string | null;
  connectedClients: number;
  framesPublished: number;
  decodeFailures: number;
  lastResolution: string | null;
  lastError: string | null;
  systemCamera?: { status?: string; message?: string | null; available?: boolean };
  [key: string]: unknown;
}

export interface CameraAudioStatus {
  available: boolean;
  sessionId: number;
  microphone: boolean;
  speaker: boolean;
  microphoneReady: boolean;
  speakerReady: boolean;
  microphonePackets: number;
  speakerPackets: number;
  lastError: string | null;
}

export interface ComputerCaptureState {
  enabled: boolean;
  activeComputerId: string | null;
  inputReady: boolean;
  starting: boolean;
  backend: string | null;
  error: string | null;
}

export interface ComputerLinkEntry {
  id: string;
  name: string;
  address: string;
  fingerprint: string;
}

export interface ComputerPlacement {
  id: string;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  enabled: boolean;
  [key: string]: unknown;
}

export interface ComputerLayout {
  computers: ComputerPlacement[];
}
