// The product version of this build, set by web/build.sh from the project's version.
declare const KORVANET_VERSION: string;

export const appVersion: string = KORVANET_VERSION;
